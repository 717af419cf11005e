#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <vector>

#include "Platform.h"

namespace obscurion::platform {

bool lockFile(std::FILE* file) {
    const int fd = fileno(file);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void unlockFile(std::FILE* file) { ::flock(fileno(file), LOCK_UN); }

bool syncFile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return ::fsync(fileno(file)) == 0;
}

std::optional<FileId> fileId(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino)};
}

std::tm localTime(std::time_t when) {
    std::tm result{};
    ::localtime_r(&when, &result);
    return result;
}

std::tm utcTime(std::time_t when) {
    std::tm result{};
    ::gmtime_r(&when, &result);
    return result;
}

bool isTerminal(std::FILE* stream) { return ::isatty(fileno(stream)) == 1; }

namespace {

int terminationPipe[2] = {-1, -1};

void onTerminationRequest(int) {
    // Only async-signal-safe calls here: one byte into the pipe.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

int terminationRequestDescriptor() {
    if (terminationPipe[0] >= 0) return terminationPipe[0];
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = onTerminationRequest;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    return terminationPipe[0];
}

std::FILE* openUniqueFile(const std::string& folder, const std::string& stem, std::string& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random(
        std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::string base = folder.empty() ? std::string(".") : folder;
    if (base.back() != '/') base += '/';
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%d.%u.%012llx.tmp", static_cast<int>(::getpid()),
                      counter.fetch_add(1),
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        path = base + stem + suffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            std::FILE* file = ::fdopen(fd, "wb");
            if (file) return file;
            ::close(fd);
            ::unlink(path.c_str());
            return nullptr;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

std::optional<std::string> createUniqueFile(const std::string& folder, const std::string& stem) {
    std::string path;
    std::FILE* file = openUniqueFile(folder, stem, path);
    if (!file) return std::nullopt;
    std::fclose(file);
    return path;
}

namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Anonymous files are named through /proc/self/fd, which must be there.
bool canNameAnonymousFiles() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

}  // namespace

std::optional<NewFile> openNewFile(const std::string& folder, const std::string& stem) {
    const std::string where = folder.empty() ? std::string(".") : folder;
    if (canNameAnonymousFiles()) {
        const int fd = ::open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (std::FILE* file = ::fdopen(fd, "wb")) return NewFile{file, {}};
            ::close(fd);
            return std::nullopt;
        }
        // Not every file system offers unnamed files; those get a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
    }
    NewFile named;
    named.file = openUniqueFile(where, stem, named.temporary);
    if (!named.file) return std::nullopt;
    return named;
}

bool placeNewFile(NewFile& file, const std::string& target) {
    if (file.temporary.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fileno(file.file));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) return false;
        // Something is there already: name the file beside it, then replace.
        std::string stem = target.substr(target.rfind('/') + 1);
        for (int attempt = 0; attempt < 100 && file.temporary.empty(); ++attempt) {
            std::string name;
            std::FILE* probe = openUniqueFile(folderOf(target), "." + stem, name);
            if (!probe) return false;
            std::fclose(probe);
            ::unlink(name.c_str());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                file.temporary = name;
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (file.temporary.empty()) return false;
    }
    return ::rename(file.temporary.c_str(), target.c_str()) == 0;
}

void discardNewFile(const NewFile& file) {
    if (!file.temporary.empty()) ::unlink(file.temporary.c_str());
}

bool appendFileRange(const std::string& from, std::uint64_t offset, std::uint64_t length,
                     std::FILE* to) {
    if (std::fflush(to) != 0) return false;
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    const int target = fileno(to);
    off_t position = static_cast<off_t>(offset);
    bool inKernel = true;
    std::vector<char> buffer;
    while (length > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
        ssize_t done = -1;
        if (inKernel) {
            done = ::copy_file_range(source, &position, target, nullptr, chunk, 0);
            if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF)) {
                inKernel = false;  // not between these files: copy through memory
                continue;
            }
        } else {
            buffer.resize(1 << 20);
            const ssize_t got = ::pread(source, buffer.data(),
                                        std::min<std::size_t>(chunk, buffer.size()), position);
            done = got;
            for (ssize_t written = 0; got > 0 && written < got;) {
                const ssize_t n = ::write(target, buffer.data() + written,
                                          static_cast<std::size_t>(got - written));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    done = -1;
                    break;
                }
                written += n;
            }
            if (done > 0) position += done;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;  // an error, or the source ended early
        length -= static_cast<std::uint64_t>(done);
    }
    ::close(source);
    return length == 0;
}

bool isSpecialFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace obscurion::platform
