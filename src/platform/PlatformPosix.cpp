#include "Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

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

bool isSpecialFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace obscurion::platform
