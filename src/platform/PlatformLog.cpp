// The log file's system calls: opening without following links or waiting,
// and a backup copy that never replaces or follows what is already there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Platform.h"

namespace obscurion::platform {

std::FILE* openLogFile(const std::string& path) {
    // O_NOFOLLOW: a link of that name fails (ELOOP) instead of leading the
    // log elsewhere. O_NONBLOCK: opening a pipe without a reader fails at
    // once instead of waiting for one; it changes nothing for a regular file.
    constexpr int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool readable = true;
    int fd = ::open(path.c_str(), O_RDWR | flags, 0666);
    if (fd < 0 && errno == EACCES) {
        // Reading serves the backup alone: a log the user may only write to
        // is still written, and just not backed up.
        readable = false;
        fd = ::open(path.c_str(), O_WRONLY | flags, 0666);
    }
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // what is there is no regular file
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, readable ? "a+b" : "ab");
    if (!file) ::close(fd);
    return file;
}

namespace {

// Writes all of `length` bytes, going on after interruptions.
bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the whole of `source`, from its start, to the end of `target`: in
// the kernel where it can, through memory otherwise.
bool copyContent(int source, int target) {
    struct stat st {};
    if (::fstat(source, &st) != 0) return false;
    off_t position = 0;
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    bool inKernel = true;
    std::vector<char> buffer;
    while (left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20));
        ssize_t done;
        if (inKernel) {
            done = ::copy_file_range(source, &position, target, nullptr, chunk, 0);
            if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF)) {
                inKernel = false;
                continue;
            }
        } else {
            buffer.resize(1 << 20);
            done = ::pread(source, buffer.data(), chunk, position);
            if (done > 0) {
                if (!writeAll(target, buffer.data(), static_cast<std::size_t>(done))) return false;
                position += done;
            }
        }
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;  // an error, or the file shrank meanwhile
        left -= static_cast<std::uint64_t>(done);
    }
    return true;
}

}  // namespace

NewCopy copyIntoNewFile(std::FILE* from, const std::string& to) {
    if (std::fflush(from) != 0) return NewCopy::Failed;
    // O_EXCL: never an existing name, and (with O_NOFOLLOW) never through a link.
    const int target =
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (target < 0) return errno == EEXIST ? NewCopy::NameTaken : NewCopy::Failed;
    const bool copied = copyContent(fileno(from), target);
    if (::close(target) != 0 || !copied) {
        ::unlink(to.c_str());
        return NewCopy::Failed;
    }
    return NewCopy::Copied;
}

bool truncateFile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    int rc;
    do {
        rc = ::ftruncate(fileno(file), 0);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace obscurion::platform
