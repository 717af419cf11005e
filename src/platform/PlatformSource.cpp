#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Platform.h"

namespace obscurion::platform {

namespace {

bool isRegularOrFolder(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

int openWithoutWaiting(const std::string& path, int flags) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Set once a /proc/self/fd name has been seen to lead to its open file on
// the kernel's own /proc: every other descriptor's name then does as well,
// and is taken without a look of its own.
std::atomic<bool> procNamesOpenFiles{false};

bool isKernelProc() {
    struct statfs fs {};
    return ::statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

SourceFile::SourceFile(const std::string& path, bool nameByDescriptor, bool listedRegular)
    : path_(path), name_(path) {
    // A file that its folder's listing showed as a regular file (not a link)
    // is opened without a look first, and without following a link: a link
    // put in its place meanwhile is looked at below like any other path, and
    // a pipe is refused once open. A device could stand there only if one
    // were made there, which takes privileges, or moved in from a folder of
    // devices on the same file system.
    if (listedRegular) descriptor_ = openWithoutWaiting(path, O_NOFOLLOW);
    struct stat st {};
    if (!listedRegular || (descriptor_ < 0 && errno == ELOOP)) {
        // A pipe or device is refused before it is opened: opening some
        // devices has effects of its own.
        if (::stat(path.c_str(), &st) == 0 && !isRegularOrFolder(st)) {
            state_ = State::notRegular;
            return;
        }
        // Opening without waiting, in case the path has just become a pipe.
        descriptor_ = openWithoutWaiting(path, 0);
    }
    if (descriptor_ < 0) {
        error_ = errno;
        state_ = State::failed;
        return;
    }
    if (::fstat(descriptor_, &st) != 0 || !isRegularOrFolder(st)) {
        state_ = State::notRegular;
        return;
    }
    state_ = State::open;
    folder_ = S_ISDIR(st.st_mode);
    device_ = static_cast<std::uintmax_t>(st.st_dev);
    inode_ = static_cast<std::uintmax_t>(st.st_ino);
    size_ = static_cast<std::uintmax_t>(st.st_size);
    modifiedSeconds_ = st.st_mtim.tv_sec;
    modifiedNanoseconds_ = st.st_mtim.tv_nsec;
    changedSeconds_ = st.st_ctim.tv_sec;
    changedNanoseconds_ = st.st_ctim.tv_nsec;
    if (!nameByDescriptor) return;
    // The name is taken only when it does lead to this very file.
    std::string self = "/proc/self/fd/" + std::to_string(descriptor_);
    if (procNamesOpenFiles.load(std::memory_order_relaxed)) {
        name_ = std::move(self);
        return;
    }
    struct stat named {};
    if (::stat(self.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino) {
        name_ = std::move(self);
        if (isKernelProc()) procNamesOpenFiles.store(true, std::memory_order_relaxed);
    }
}

SourceFile::~SourceFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool SourceFile::unchanged() const {
    if (state_ != State::open) return false;
    struct stat st {};
    const int rc = namesOpenFile() ? ::fstat(descriptor_, &st) : ::stat(path_.c_str(), &st);
    return rc == 0 && static_cast<std::uintmax_t>(st.st_dev) == device_ &&
           static_cast<std::uintmax_t>(st.st_ino) == inode_ &&
           static_cast<std::uintmax_t>(st.st_size) == size_ &&
           st.st_mtim.tv_sec == modifiedSeconds_ && st.st_mtim.tv_nsec == modifiedNanoseconds_ &&
           st.st_ctim.tv_sec == changedSeconds_ && st.st_ctim.tv_nsec == changedNanoseconds_;
}

bool SourceFile::readWhole(std::string& bytes, std::size_t maxBytes) const {
    if (state_ != State::open || folder_ || size_ > maxBytes) return false;
    bytes.resize(static_cast<std::size_t>(size_) + 1);  // one more: the end is seen
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t wanted = bytes.size() - done;
        const ssize_t n =
            ::pread(descriptor_, bytes.data() + done, wanted, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        // A regular file reads short only at its end: no second read to see
        // it. (Were it a signal, the size below, or the check that the file
        // is unchanged, would still tell.)
        if (static_cast<std::size_t>(n) < wanted) break;
    }
    if (done != size_) return false;
    bytes.resize(done);
    return true;
}

bool SourceFile::readRange(std::uint64_t offset, std::size_t length, std::string& bytes) const {
    if (state_ != State::open || folder_) return false;
    const std::size_t start = bytes.size();
    bytes.resize(start + length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(descriptor_, bytes.data() + start + done, length - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done == length) return true;
    bytes.resize(start);
    return false;
}

}  // namespace obscurion::platform
