#include "PrivateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "Platform.h"

namespace obscurion::platform {

namespace {

std::atomic<int> shownMode{-1};

// fstat, showing the tests' mode when one is set.
int statOpened(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) return -1;
    const int mode = shownMode.load();
    if (mode >= 0) st.st_mode = (st.st_mode & ~07777) | static_cast<mode_t>(mode);
    return 0;
}

bool othersMay(const struct stat& st) { return (st.st_mode & 077) != 0; }

// Takes every permission of others away from the owner's open file;
// false when its file system cannot (FAT keeps no modes: a change is
// refused or does nothing).
bool makePrivate(int fd) {
    struct stat st {};
    if (statOpened(fd, st) != 0) return false;
    if (!othersMay(st)) return true;
    if (::fchmod(fd, st.st_mode & 0700) != 0) return false;
    return statOpened(fd, st) == 0 && !othersMay(st);
}

}  // namespace

void showModeForTests(int mode) { shownMode = mode; }

PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? PrivateFileRead::Missing : PrivateFileRead::Unsafe;
    struct stat st {};
    if (statOpened(fd, st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return PrivateFileRead::Unsafe;
    }
    PrivateFileRead answer = PrivateFileRead::Read;
    if (othersMay(st)) {
        // Its owner made it readable by others, or its file system shows every
        // file so: only in the second case does taking the permissions away
        // leave them there. A file that could be private is refused as it is.
        struct stat after {};
        const bool changed = st.st_uid == ::geteuid() && ::fchmod(fd, st.st_mode & 0700) == 0;
        if (!changed || statOpened(fd, after) != 0 || !othersMay(after)) {
            if (changed) ::fchmod(fd, st.st_mode & 07777);
            ::close(fd);
            return PrivateFileRead::Unsafe;
        }
        answer = PrivateFileRead::ReadNotPrivate;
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
    return answer;
}

bool createPrivateFile(const std::string& path, const std::string& text, bool* keptPrivate) {
    // Written under a temporary name and linked into place: a reader never
    // sees a half-written key, and an existing file is never replaced.
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Where the file system keeps no modes the key is still made, and the
    // caller told.
    const bool kept = makePrivate(fd);
    bool ok = true;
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
    if (ok && linkFile(temporary, path) != 0) {
        // Without hard links (FAT, exFAT) the name is taken by an empty file
        // made exclusively, and the written one renamed over it: nothing of
        // anyone else's is replaced. A reader in between sees an empty file.
        ok = errno != EEXIST && renameOverHolder(AT_FDCWD, temporary, path) == Placement::placed;
    }
    ::unlink(temporary.c_str());
    if (ok && keptPrivate) *keptPrivate = kept;
    return ok;
}

bool makePrivateFolders(const std::string& path) {
    // Each prefix that ends before a '/', and then the whole path, in turn.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        struct stat st {};
        if (folder.empty() || folder.back() == '/') {
            // "a//b": nothing between the slashes.
        } else if (::stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
        } else if (::mkdir(folder.c_str(), 0700) == 0) {
            // The umask may have taken some of the owner's own permissions.
            if (::chmod(folder.c_str(), 0700) != 0) return false;
        } else if (errno != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Another program may have made it meanwhile.
            if (errno == EEXIST) errno = ENOTDIR;
            return false;
        }
        if (end == std::string::npos) return true;
    }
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
PrivateAppendFile::Status checkOpened(int fd, const std::string& header, std::string& error,
                                      bool& keptPrivate) {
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
    // The owner's file on a file system that keeps no modes (FAT) is written
    // all the same, its caller told; another's must be made private.
    keptPrivate = makePrivate(fd);
    if (!keptPrivate && st.st_uid != ::geteuid()) {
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
    status_ = checkOpened(fd_, header_, error_, keptPrivate_);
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
