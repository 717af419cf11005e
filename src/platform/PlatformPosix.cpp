#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform.h"

namespace obscurion::platform {

bool tryLockDescriptor(int descriptor) {
    int rc;
    do {
        rc = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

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

bool syncFolder(const std::string& path) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool synced = ::fsync(folder) == 0;
    const int error = errno;
    ::close(folder);
    errno = error;
    return synced;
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

static_assert(workingFolder == AT_FDCWD);

// The tests' seam: calls of a kind made to fail, or preceded by a hook.
struct Injection {
    std::atomic<int> times{0};
    std::atomic<int> error{0};
};
Injection injections[static_cast<int>(FileCall::count)];
std::mutex hookMutex;
std::function<void()> hooks[static_cast<int>(FileCall::count)];
std::atomic<bool> seamArmed{false};

// Whether the call is to fail (errno then set); runs a hook set for it first.
bool injected(FileCall call) {
    if (!seamArmed.load(std::memory_order_relaxed)) return false;
    const int index = static_cast<int>(call);
    std::function<void()> hook;
    {
        const std::lock_guard lock(hookMutex);
        hook = std::exchange(hooks[index], nullptr);
    }
    if (hook) hook();
    Injection& injection = injections[index];
    for (int left = injection.times.load(); left > 0;) {
        if (injection.times.compare_exchange_weak(left, left - 1)) {
            errno = injection.error.load();
            return true;
        }
    }
    return false;
}

// A fresh temporary name; 64 random bits make a clash with a name of another
// run or thread as good as impossible.
std::string temporaryName() {
    thread_local std::mt19937_64 random(
        (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    char digits[temporaryDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    std::string name(temporaryPrefix);
    name += digits;
    name += temporarySuffix;
    return name;
}

std::string joined(const std::string& folder, const std::string& name) {
    std::string path = folder.empty() ? std::string(".") : folder;
    if (path.back() != '/') path += '/';
    return path + name;
}

// Names are relative to the file's folder; in the working folder, paths as
// they stand, so a temporary there carries its folder's path.
std::string nameInFolder(int folder, const std::string& folderPath, const std::string& name) {
    return folder == AT_FDCWD ? joined(folderPath, name) : name;
}

// Anonymous files are named through /proc/self/fd, which must be there.
bool canNameAnonymousFiles() {
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string descriptorPath(std::FILE* file) {
    return "/proc/self/fd/" + std::to_string(fileno(file));
}

// The mode a new file gets from the process's umask, read without changing it.
mode_t newFileMode() {
    static const mode_t mode = [] {
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned mask = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status))
                found = std::sscanf(line, "Umask: %o", &mask) == 1;
            std::fclose(status);
            if (found) return static_cast<mode_t>(0666 & ~mask);
        }
        return static_cast<mode_t>(0644);
    }();
    return mode;
}

int linkAt(int fromFolder, const char* from, int toFolder, const std::string& to, int flags) {
    if (injected(FileCall::link)) return -1;
    return ::linkat(fromFolder, from, toFolder, to.c_str(), flags);
}

int renameAt(int folder, const std::string& from, const std::string& to, unsigned flags) {
    if (injected(flags ? FileCall::renameNoReplace : FileCall::rename)) return -1;
    if (flags) return ::renameat2(folder, from.c_str(), folder, to.c_str(), flags);
    return ::renameat(folder, from.c_str(), folder, to.c_str());
}

int unlinkAt(int folder, const std::string& name) {
    if (injected(FileCall::unlink)) return -1;
    return ::unlinkat(folder, name.c_str(), 0);
}

// Gives the unnamed file a name of its own; never replaces anything. The
// descriptor itself is linked where the system allows it (to the file's
// own opener since Linux 6.10, to a privileged one before), which spares
// the walk through /proc; where it is refused, /proc's path is used from
// then on.
int linkUnnamed(NewFile& file, const std::string& name) {
    static std::atomic<bool> byDescriptor{true};
    if (injected(FileCall::link)) return -1;
    if (byDescriptor.load(std::memory_order_relaxed)) {
        const int linked = ::linkat(fileno(file.file), "", file.folder, name.c_str(), AT_EMPTY_PATH);
        if (linked == 0 || (errno != ENOENT && errno != EPERM && errno != EINVAL)) return linked;
        byDescriptor.store(false, std::memory_order_relaxed);
    }
    return ::linkat(AT_FDCWD, descriptorPath(file.file).c_str(), file.folder, name.c_str(),
                    AT_SYMLINK_FOLLOW);
}

// A temporary of this program's is locked for as long as it is open, so
// that another run can tell it from one that a killed run left behind.
void lockTemporary(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
}

Placement failure(NewFile& file) {
    file.error = errno;
    return Placement::failed;
}

// Removes the file's temporary name; where an open file cannot be removed
// (SMB answers EBUSY, also a while after the close), it is closed and tried
// again.
bool removeTemporary(NewFile& file) {
    int rc = unlinkAt(file.folder, file.temporary);
    if (rc != 0 && errno == EBUSY) {
        closeNewFile(file);
        rc = unlinkAt(file.folder, file.temporary);
    }
    if (rc != 0 && errno != ENOENT) return false;
    file.temporary.clear();
    return true;
}

// Renames the temporary to `target`; where an open file cannot be renamed
// (EBUSY), it is closed and renamed again.
int renameTemporary(NewFile& file, const std::string& target, unsigned flags) {
    int rc = renameAt(file.folder, file.temporary, target, flags);
    if (rc != 0 && errno == EBUSY) {
        closeNewFile(file);
        rc = renameAt(file.folder, file.temporary, target, flags);
    }
    return rc;
}

// Gives the unnamed file a temporary name in its folder, from which it can
// replace a file there.
bool nameUnnamed(NewFile& file) {
    lockTemporary(fileno(file.file));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = nameInFolder(file.folder, file.folderPath, temporaryName());
        if (linkUnnamed(file, name) == 0) {
            file.temporary = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// A named temporary is its owner's alone while it is written; a new output
// gets the mode the umask gives new files once it is placed (a run killed
// just before leaves it whole, and more private).
void takeNewFileMode(NewFile& file, const std::string& target) {
    if (file.file) {
        [[maybe_unused]] const int changed = ::fchmod(fileno(file.file), newFileMode());
    } else {
        [[maybe_unused]] const int changed =
            ::fchmodat(file.folder, target.c_str(), newFileMode(), 0);
    }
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

bool noHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Without a rename that never replaces nor hard links (FAT, exFAT): the name
// is taken by an empty file made exclusively, so nothing that is there is
// ever replaced, and the written file is renamed over that one. A run
// killed in between leaves it empty, never a file that looks whole.
}  // namespace

Placement renameOverHolder(int folder, const std::string& from, const std::string& to) {
    if (injected(FileCall::temporaryFile)) return Placement::failed;
    const int holder =
        ::openat(folder, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (holder < 0) return errno == EEXIST ? Placement::targetExists : Placement::failed;
    struct stat held {};
    const bool known = ::fstat(holder, &held) == 0;
    ::close(holder);
    if (renameAt(folder, from, to, 0) == 0) return Placement::placed;
    const int error = errno;
    // The empty file goes again, only while that name still leads to it.
    struct stat now {};
    if (known && ::fstatat(folder, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino && now.st_size == 0) {
        ::unlinkat(folder, to.c_str(), 0);
    }
    errno = error;
    return Placement::failed;
}

namespace {

Placement placeOverHolder(NewFile& file, const std::string& target) {
    closeNewFile(file);  // such file systems may not rename an open file either
    const Placement placement = renameOverHolder(file.folder, file.temporary, target);
    if (placement == Placement::failed) return failure(file);
    if (placement == Placement::placed) {
        file.temporary.clear();
        takeNewFileMode(file, target);
    }
    return placement;
}

Placement placeWithoutReplacing(NewFile& file, const std::string& target) {
    if (file.temporary.empty()) {
        if (linkUnnamed(file, target) == 0) return Placement::placed;
        return errno == EEXIST ? Placement::targetExists : failure(file);
    }
    if (renameTemporary(file, target, RENAME_NOREPLACE) == 0) {
        file.temporary.clear();
        takeNewFileMode(file, target);
        return Placement::placed;
    }
    if (errno == EEXIST) return Placement::targetExists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failure(file);
    // No renaming without replacing here: a second link never replaces either.
    if (linkAt(file.folder, file.temporary.c_str(), file.folder, target, 0) == 0) {
        removeTemporary(file);
        file.temporary.clear();  // the output is placed; what is left is a temporary
        takeNewFileMode(file, target);
        return Placement::placed;
    }
    if (errno == EEXIST) return Placement::targetExists;
    if (!noHardLinks(errno)) return failure(file);
    return placeOverHolder(file, target);
}

// Removes the temporary `name` in `folder` when it is stale; `fd` is its
// opening, which is closed.
bool removeStale(int folder, const std::string& name, std::int64_t before) {
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat opened {};
    struct stat named {};
    auto stillNamed = [&] {
        return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    };
    bool closed = false;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1000000000 + opened.st_mtim.tv_nsec <
            before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed()) {
        removed = unlinkAt(folder, name) == 0;
        if (!removed && errno == EBUSY) {
            // A file system that removes no open file (SMB): closed first.
            ::close(fd);
            closed = true;
            removed = stillNamed() && unlinkAt(folder, name) == 0;
        }
    }
    if (!closed) ::close(fd);
    return removed;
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

void failNextCalls(FileCall call, int error, int times) {
    Injection& injection = injections[static_cast<int>(call)];
    injection.error = error;
    injection.times = times;
    seamArmed = true;
}

void beforeNextCall(FileCall call, std::function<void()> hook) {
    const std::lock_guard lock(hookMutex);
    hooks[static_cast<int>(call)] = std::move(hook);
    seamArmed = true;
}

int linkFile(const std::string& from, const std::string& to) {
    return linkAt(AT_FDCWD, from.c_str(), AT_FDCWD, to, 0);
}

namespace {

// Creates a named temporary in `folder`, its owner's alone, open and locked.
std::FILE* openTemporary(int folder, const std::string& folderPath, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = nameInFolder(folder, folderPath, temporaryName());
        if (injected(FileCall::temporaryFile)) return nullptr;
        const int fd = ::openat(folder, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            lockTemporary(fd);
            std::FILE* file = ::fdopen(fd, "wb");
            if (file) return file;
            const int error = errno;
            ::close(fd);
            ::unlinkat(folder, name.c_str(), 0);
            errno = error;
            return nullptr;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

}  // namespace

std::FILE* openUniqueFile(const std::string& folder, std::string& path) {
    return openTemporary(AT_FDCWD, folder, path);
}

int openFolder(const std::string& path) {
    return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void closeFolder(int folder) {
    if (folder >= 0) ::close(folder);
}

int openFoldersBelow(int root, const std::string& relative) {
    int current = root;
    auto fail = [&](int error) {
        if (current != root) ::close(current);
        errno = error;
        return -1;
    };
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return fail(EINVAL);
        // What is there already must be a folder itself: a link to one
        // would lead the outputs out of the output folder.
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current, name.c_str(), flags);
        if (next < 0 && errno == ENOENT) {
            if (injected(FileCall::makeFolder) ||
                (::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST)) {
                return fail(errno);
            }
            next = ::openat(current, name.c_str(), flags);
        }
        if (next < 0) return fail(errno);
        if (current != root) ::close(current);
        current = next;
    }
    return current;
}

bool makeFoldersBelow(const std::string& root, const std::string& relative) {
    const int folder = openFolder(root);
    if (folder < 0) return false;
    const int below = openFoldersBelow(folder, relative);
    if (below >= 0 && below != folder) ::close(below);
    ::close(folder);
    return below >= 0;
}

std::optional<NewFile> openNewFile(int folder, const std::string& folderPath, int& error) {
    if (canNameAnonymousFiles()) {
        const char* where =
            folder == AT_FDCWD ? (folderPath.empty() ? "." : folderPath.c_str()) : ".";
        const int fd = injected(FileCall::unnamedFile)
                           ? -1
                           : ::openat(folder, where, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (std::FILE* file = ::fdopen(fd, "wb")) {
                NewFile unnamed;
                unnamed.file = file;
                unnamed.folder = folder;
                unnamed.folderPath = folderPath;
                return unnamed;
            }
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        // Not every file system offers unnamed files; those get a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
            error = errno;
            return std::nullopt;
        }
    }
    NewFile named;
    named.folder = folder;
    named.folderPath = folderPath;
    named.file = openTemporary(folder, folderPath, named.temporary);
    if (!named.file) {
        error = errno;
        return std::nullopt;
    }
    return named;
}

std::optional<NewFile> openNewFile(const std::string& folder) {
    int error = 0;
    return openNewFile(AT_FDCWD, folder.empty() ? std::string(".") : folder, error);
}

std::string newFilePath(const NewFile& file) {
    if (file.file && canNameAnonymousFiles()) return descriptorPath(file.file);
    return file.folder == AT_FDCWD ? file.temporary : joined(file.folderPath, file.temporary);
}

void closeNewFile(NewFile& file) {
    if (!file.file) return;
    struct stat st {};
    if (::fstat(fileno(file.file), &st) == 0) {
        file.device = static_cast<std::uintmax_t>(st.st_dev);
        file.inode = static_cast<std::uintmax_t>(st.st_ino);
    }
    if (file.close) {
        file.close();
    } else {
        std::fclose(file.file);
    }
    file.file = nullptr;
}

// Replacing needs a name from which to rename over the target: the unnamed
// file gets one only at the very end, once its owner and mode are settled,
// so that a run killed in between leaves at most a recognizable temporary.
Placement placeNewFile(NewFile& file, const std::string& target, bool replace) {
    file.error = 0;
    if (!replace) return placeWithoutReplacing(file, target);
    if (!file.file) {
        errno = EBADF;
        return failure(file);
    }
    struct stat existing {};
    bool there = ::fstatat(file.folder, target.c_str(), &existing, 0) == 0;
    if (!there && file.temporary.empty()) {
        if (linkUnnamed(file, target) == 0) return Placement::placed;
        if (errno != EEXIST) return failure(file);
        // appeared meanwhile, or a broken link
        there = ::fstatat(file.folder, target.c_str(), &existing, 0) == 0;
    }
    if (there && S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return failure(file);
    }
    if (there && !takeOwnerAndMode(file.file, existing)) {
        errno = EPERM;
        return failure(file);
    }
    const bool newName = !there && !file.temporary.empty();
    if (file.temporary.empty() && !nameUnnamed(file)) return failure(file);
    if (renameTemporary(file, target, 0) != 0) return failure(file);
    file.temporary.clear();
    if (newName) takeNewFileMode(file, target);
    return Placement::placed;
}

bool removePlacedFile(NewFile& file, const std::string& path) {
    struct stat placed {};
    std::uintmax_t device = file.device;
    std::uintmax_t inode = file.inode;
    if (file.file) {
        struct stat own {};
        if (::fstat(fileno(file.file), &own) != 0) return false;
        device = static_cast<std::uintmax_t>(own.st_dev);
        inode = static_cast<std::uintmax_t>(own.st_ino);
    }
    if (::fstatat(file.folder, path.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<std::uintmax_t>(placed.st_dev) != device ||
        static_cast<std::uintmax_t>(placed.st_ino) != inode) {
        return false;
    }
    if (unlinkAt(file.folder, path) == 0) return true;
    if (errno != EBUSY || !file.file) return false;
    closeNewFile(file);
    return unlinkAt(file.folder, path) == 0;
}

bool removeStaleTemporary(const std::string& path, std::int64_t before) {
    const auto slash = path.rfind('/');
    if (!isTemporaryName(slash == std::string::npos ? path : path.substr(slash + 1))) return false;
    return removeStale(AT_FDCWD, path, before);
}

bool removeStaleTemporaryAt(int folder, const std::string& name, std::int64_t before) {
    return isTemporaryName(name) && removeStale(folder, name, before);
}

int removeStaleTemporaries(int folder, std::int64_t before) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' || !isTemporaryName(entry->d_name)) continue;
        if (removeStale(folder, entry->d_name, before)) ++removed;
    }
    ::closedir(dir);
    return removed;
}

int removeStaleTemporaries(const std::string& folder, std::int64_t before) {
    const int opened = openFolder(folder);
    if (opened < 0) return 0;
    const int removed = removeStaleTemporaries(opened, before);
    ::close(opened);
    return removed;
}

std::int64_t nowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void discardNewFile(NewFile& file) {
    if (!file.temporary.empty()) removeTemporary(file);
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
    // The system copies between files in itself where both ends sit alike
    // in their pages (and may then share the blocks); otherwise, every page
    // written in two pieces, copying through memory costs less, for a
    // range of a few hundred kilobytes (a third less) as for one of hundreds
    // of megabytes (almost half).
    constexpr off_t Page = 4096;
    const off_t at = ::lseek(target, 0, SEEK_CUR);
    bool inKernel = at >= 0 && at % Page == position % Page;
    static thread_local std::vector<char> buffer;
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
