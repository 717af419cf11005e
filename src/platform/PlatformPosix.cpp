#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string_view>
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

namespace {

constexpr std::string_view temporaryPrefix = ".obscurion-";
constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::size_t temporaryDigits = 16;

// A fresh temporary name in `folder`; 64 random bits make a clash with a
// name of another run or thread as good as impossible.
std::string temporaryPath(const std::string& folder) {
    thread_local std::mt19937_64 random(
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char digits[temporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    std::string path = folder.empty() ? std::string(".") : folder;
    if (path.back() != '/') path += '/';
    path += temporaryPrefix;
    path += digits;
    path += temporarySuffix;
    return path;
}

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

std::string descriptorPath(std::FILE* file) {
    return "/proc/self/fd/" + std::to_string(fileno(file));
}

// Gives the unnamed file a name of its own; never replaces anything.
int linkUnnamed(std::FILE* file, const std::string& name) {
    return ::linkat(AT_FDCWD, descriptorPath(file).c_str(), AT_FDCWD, name.c_str(),
                    AT_SYMLINK_FOLLOW);
}

// A temporary of this program's is locked for as long as it is open, so
// that another run can tell it from one that a killed run left behind.
void lockTemporary(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
}

// Gives the unnamed file a temporary name in `folder`, from which it can
// replace a file there.
bool nameUnnamed(NewFile& file, const std::string& folder) {
    lockTemporary(fileno(file.file));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporaryPath(folder);
        if (linkUnnamed(file.file, name) == 0) {
            file.temporary = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// A replacing file takes the owner, group and permission bits of the one it
// replaces, so that replacing opens it to nobody new. Where the group cannot
// be kept, the group's bits would grant the file to the writer's own group:
// they are dropped. False when the file would end up with more permissions.
bool takeOwnerAndMode(std::FILE* file, const struct stat& replaced) {
    const int fd = fileno(file);
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        [[maybe_unused]] const int groupOnly =
            ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    mode_t mode = replaced.st_mode & 0777;
    if (now.st_gid != replaced.st_gid) mode &= ~static_cast<mode_t>(S_IRWXG);
    if ((now.st_mode & 0777) == mode) return true;
    // Some file systems have one mode for all files and refuse any other;
    // what counts is that the file gets no permission the replaced one lacked.
    [[maybe_unused]] const int changed = ::fchmod(fd, mode);
    return ::fstat(fd, &now) == 0 && (now.st_mode & 0777 & ~mode) == 0;
}

Placement placeWithoutReplacing(NewFile& file, const std::string& target) {
    if (file.temporary.empty()) {
        if (linkUnnamed(file.file, target) == 0) return Placement::placed;
        return errno == EEXIST ? Placement::targetExists : Placement::failed;
    }
    if (::renameat2(AT_FDCWD, file.temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
        0) {
        if (errno == EEXIST) return Placement::targetExists;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Placement::failed;
        // No renaming without replacing here: a second link never replaces either.
        if (::link(file.temporary.c_str(), target.c_str()) != 0) {
            return errno == EEXIST ? Placement::targetExists : Placement::failed;
        }
        ::unlink(file.temporary.c_str());
    }
    file.temporary.clear();
    return Placement::placed;
}

}  // namespace

bool isTemporaryName(const std::string& name) {
    const std::string_view view(name);
    if (view.size() != temporaryPrefix.size() + temporaryDigits + temporarySuffix.size() ||
        view.substr(0, temporaryPrefix.size()) != temporaryPrefix ||
        view.substr(view.size() - temporarySuffix.size()) != temporarySuffix) {
        return false;
    }
    const std::string_view digits = view.substr(temporaryPrefix.size(), temporaryDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::FILE* openUniqueFile(const std::string& folder, std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = temporaryPath(folder);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            lockTemporary(fd);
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

std::optional<NewFile> openNewFile(const std::string& folder) {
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
    named.file = openUniqueFile(where, named.temporary);
    if (!named.file) return std::nullopt;
    return named;
}

std::string newFilePath(const NewFile& file) {
    return file.temporary.empty() ? descriptorPath(file.file) : file.temporary;
}

// Replacing needs a name from which to rename over the target: the unnamed
// file gets one only at the very end, once its owner and mode are settled,
// so that a run killed in between leaves at most a recognizable temporary.
Placement placeNewFile(NewFile& file, const std::string& target, bool replace) {
    if (!replace) return placeWithoutReplacing(file, target);
    struct stat existing {};
    bool there = ::stat(target.c_str(), &existing) == 0;
    if (!there && file.temporary.empty()) {
        if (linkUnnamed(file.file, target) == 0) return Placement::placed;
        if (errno != EEXIST) return Placement::failed;
        there = ::stat(target.c_str(), &existing) == 0;  // appeared meanwhile, or a broken link
    }
    if (there && (S_ISDIR(existing.st_mode) || !takeOwnerAndMode(file.file, existing))) {
        return Placement::failed;
    }
    if (file.temporary.empty() && !nameUnnamed(file, folderOf(target))) return Placement::failed;
    if (::rename(file.temporary.c_str(), target.c_str()) != 0) return Placement::failed;
    file.temporary.clear();
    return Placement::placed;
}

bool removePlacedFile(NewFile& file, const std::string& path) {
    struct stat placed {};
    struct stat own {};
    if (::lstat(path.c_str(), &placed) != 0 || ::fstat(fileno(file.file), &own) != 0 ||
        placed.st_dev != own.st_dev || placed.st_ino != own.st_ino) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

bool removeStaleTemporary(const std::string& path, std::int64_t before) {
    const auto slash = path.rfind('/');
    if (!isTemporaryName(slash == std::string::npos ? path : path.substr(slash + 1))) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000000000 + opened.st_mtim.tv_nsec <
            before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

int removeStaleTemporaries(const std::string& folder, std::int64_t before) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' || !isTemporaryName(entry->d_name)) continue;
        if (removeStaleTemporary(prefix + entry->d_name, before)) ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool makeFoldersBelow(const std::string& root, const std::string& relative) {
    std::string path = root.empty() || root.back() == '/' ? root : root + '/';
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        path += name;
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
        // What is there already must be a folder itself: a link to one
        // would lead the outputs out of the output folder.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        path += '/';
    }
    return true;
}

std::int64_t nowNanoseconds() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void discardNewFile(NewFile& file) {
    if (!file.temporary.empty()) ::unlink(file.temporary.c_str());
    file.temporary.clear();
}

bool appendFileRange(const std::string& from, std::uint64_t offset, std::uint64_t length,
                     std::FILE* to) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    const bool appended = appendFileRange(source, offset, length, to);
    ::close(source);
    return appended;
}

bool appendFileRange(int source, std::uint64_t offset, std::uint64_t length, std::FILE* to) {
    if (std::fflush(to) != 0) return false;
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
    return length == 0;
}

bool isSpecialFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace obscurion::platform
