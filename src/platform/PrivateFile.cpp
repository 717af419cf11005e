#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace obscurion::platform {

PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? PrivateFileRead::Missing : PrivateFileRead::Unsafe;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        static_cast<std::size_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return PrivateFileRead::Unsafe;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    return PrivateFileRead::Read;
}

bool createPrivateFile(const std::string& path, const std::string& text) {
    // Written under a temporary name and linked into place: a reader never
    // sees a half-written key, and an existing file is never replaced.
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::link(temporary.c_str(), path.c_str()) == 0;
    ::unlink(temporary.c_str());
    return ok;
}

PrivateAppendFile::PrivateAppendFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 0600);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = "not a regular file";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd_, st.st_mode & 0700) != 0) {
        error_ = std::strerror(errno);
    } else {
        wasEmpty_ = st.st_size == 0;
        return;
    }
    ::close(fd_);
    fd_ = -1;
}

PrivateAppendFile::~PrivateAppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool PrivateAppendFile::append(const std::string& text) {
    if (fd_ < 0) return false;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace obscurion::platform
