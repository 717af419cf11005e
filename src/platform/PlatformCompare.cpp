#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform.h"

namespace obscurion::platform {

namespace {

int openForReading(int folder, const std::string& name, int flags) {
    int descriptor;
    do {
        descriptor =
            ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Reads up to `length` bytes, short only at the file's end; -1 on an error.
ssize_t readFully(int descriptor, char* into, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(descriptor, into + done, length - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

bool holdsSameBytes(NewFile& file, const std::string& target) {
    if (!file.file || std::fflush(file.file) != 0) return false;
    // What is there is read only as a regular file of its own: a link or a
    // pipe is never taken for an output in place.
    const int there = openForReading(file.folder, target, O_NOFOLLOW);
    if (there < 0) return false;
    const int written = openForReading(AT_FDCWD, newFilePath(file), 0);
    bool same = false;
    struct stat a {
    }, b{};
    if (written >= 0 && ::fstat(there, &a) == 0 && ::fstat(written, &b) == 0 &&
        S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size) {
        std::vector<char> left(64 * 1024), right(64 * 1024);
        for (;;) {
            const ssize_t l = readFully(there, left.data(), left.size());
            const ssize_t r = readFully(written, right.data(), right.size());
            if (l < 0 || l != r) break;
            if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(l)) != 0) break;
            if (l == 0) {
                same = true;
                break;
            }
        }
    }
    if (written >= 0) ::close(written);
    ::close(there);
    return same;
}

}  // namespace obscurion::platform
