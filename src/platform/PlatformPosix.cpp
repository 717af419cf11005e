#include "Platform.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace obscurion::platform
