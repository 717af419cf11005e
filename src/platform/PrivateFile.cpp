#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace obscurion::platform {

PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? PrivateFileRead::Missing : PrivateFileRead::Unsafe;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        ::close(fd);
        return PrivateFileRead::Unsafe;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return PrivateFileRead::TooLarge;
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

namespace {

// An exclusive advisory lock on the whole of an open file, held for the
// object's life; `held()` is false, with errno's value in `error()`, when it
// could not be taken.
class FileLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            error_ = errno;
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }

  private:
    int fd_;
    int error_ = 0;
};

// Reads up to `text.size()` bytes from the start of the file; answers how
// many, or -1 on an error.
ssize_t readStart(int fd, std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Whether an opened file may be written as a private file starting with
// `header`; only then is it made private. Nothing is changed otherwise.
PrivateAppendFile::Status checkOpened(int fd, const std::string& header, std::string& error) {
    using Status = PrivateAppendFile::Status;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return Status::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return Status::Failed;
    }
    if (st.st_nlink > 1) return Status::OtherNames;
    // Under the lock, a header another process is writing is seen whole or not at all.
    const FileLock lock(fd);
    if (!lock.held()) {
        error = std::strerror(lock.error());
        return Status::Failed;
    }
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return Status::Failed;
    }
    if (st.st_size > 0) {
        std::string start(header.size(), '\0');
        const ssize_t n = readStart(fd, start);
        if (n < 0) {
            error = std::strerror(errno);
            return Status::Failed;
        }
        if (static_cast<std::size_t>(n) != header.size() || start != header)
            return Status::OtherContent;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        error = std::strerror(errno);
        return Status::Failed;
    }
    return Status::Open;
}

}  // namespace

PrivateAppendFile::PrivateAppendFile(const std::string& path, std::string header)
    : header_(std::move(header)) {
    fd_ =
        ::open(path.c_str(),
               O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    status_ = checkOpened(fd_, header_, error_);
    if (status_ == Status::Open) return;
    ::close(fd_);
    fd_ = -1;
}

PrivateAppendFile::~PrivateAppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool PrivateAppendFile::append(const std::string& text) {
    if (fd_ < 0) return false;
    const std::lock_guard guard(mutex_);
    const FileLock lock(fd_);
    if (!lock.held()) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    const std::string withHeader = st.st_size == 0 ? header_ + text : std::string();
    const std::string& bytes = st.st_size == 0 ? withHeader : text;
    if (bytes.empty()) return true;
    // One write, so that a reader or another writer never sees part of it.
    ssize_t n;
    do {
        n = ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    // Cut short or failed: the file goes back to what it held before the
    // lock lets anyone else write.
    int rc;
    do {
        rc = ::ftruncate(fd_, st.st_size);
    } while (rc != 0 && errno == EINTR);
    return false;
}

}  // namespace obscurion::platform
