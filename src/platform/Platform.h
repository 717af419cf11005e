// The few operating-system calls that the standard library does not offer.
// Everything here is implemented in PlatformPosix.cpp; a port to another
// system replaces that one file.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace obscurion::platform {

// Takes an advisory exclusive lock on the whole of an open file, waiting until
// other holders (in this or another process) have released theirs. The lock
// is released by unlockFile or when the file is closed.
bool lockFile(std::FILE* file);
void unlockFile(std::FILE* file);
// The same on an open file or folder (a descriptor), without waiting:
// false at once when another holder has it.
bool tryLockDescriptor(int descriptor);

// Flushes the stream and asks the system to put the file's data on disk.
bool syncFile(std::FILE* file);
// Asks the system to put a folder's entries (names just made or removed in
// it) on disk; false with the reason in errno.
bool syncFolder(const std::string& path);

// Identity of a file system object (device and inode), following links.
struct FileId {
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};
std::optional<FileId> fileId(const std::string& path);

// Calendar time of a moment, in the local time zone and in UTC.
std::tm localTime(std::time_t when);
std::tm utcTime(std::time_t when);

// Whether a stream is a terminal.
bool isTerminal(std::FILE* stream);

// A descriptor that becomes readable once the process is asked to end by the
// system or the desktop session (SIGTERM, SIGHUP), so that an event loop can
// close the program properly; -1 when it cannot be set up. Set up once.
int terminationRequestDescriptor();

}  // namespace obscurion::platform

namespace obscurion::platform {

// This program's temporary files are all named ".obscurion-" followed by 16
// hexadecimal digits and ".tmp": short whatever the name of the file they
// stand in for, and recognizable, so that one left behind by a killed run is
// never taken for a file of the user's.
bool isTemporaryName(const std::string& name);

// Creates a new, empty file under a unique temporary name in `folder`,
// readable and writable by its owner alone, and answers it open for writing;
// `path` receives its name. Null when no file can be made there, with the
// system's reason in errno.
std::FILE* openUniqueFile(const std::string& folder, std::string& path);

// The descriptor of the working folder in calls that take a folder's
// descriptor: names relative to it are paths as they stand (AT_FDCWD).
inline constexpr int workingFolder = -100;

// Opens the folder `path` for the *At calls below, following links (it is
// the folder the user named); -1 with the system's reason in errno.
int openFolder(const std::string& path);
// Opens, making them as needed, the folders of the relative path `relative`
// below the open folder `root`, one by one, each opened without following a
// link; -1 with the reason in errno when one cannot be made or opened, is
// anything but a real folder (a link is never followed out of `root`:
// ELOOP or ENOTDIR), or the path climbs out with ".." (EINVAL). The answer
// is a new descriptor, `root` itself for an empty path (not a new one).
int openFoldersBelow(int root, const std::string& relative);
void closeFolder(int folder);

// A new file being written, to be put in place under its target name only
// once it is complete. Where the system allows, it has no name at all until
// then, so a program that dies while writing leaves nothing behind;
// otherwise it has a temporary name in the target's folder, readable by its
// owner alone until it is placed.
struct NewFile {
    std::FILE* file = nullptr;   // open for writing until closeNewFile
    std::string temporary;       // its name in `folder`, or empty while it has none
    int folder = workingFolder;  // the folder it is made in, not owned
    std::string folderPath;      // that folder's path, for a system without /proc
    // Who closes the file when it must be closed before it is placed (a
    // stream that owns it); std::fclose when unset.
    std::function<void()> close;
    std::uintmax_t device = 0;  // what it is, noted when it is closed
    std::uintmax_t inode = 0;
    int error = 0;  // errno of the step that failed last
};
// Makes a new file in the open folder `folder` (whose path is
// `folderPath`); nothing with the reason in `error` when none can be made.
std::optional<NewFile> openNewFile(int folder, const std::string& folderPath, int& error);
std::optional<NewFile> openNewFile(const std::string& folder);
// A path by which the open new file can be opened again for writing, for
// writers that take a file name.
std::string newFilePath(const NewFile& file);
// Closes the file (at the latest when it is done with); it can still be
// placed or discarded.
void closeNewFile(NewFile& file);

enum class Placement { placed, targetExists, failed };
// Puts the written file in place under `target`, a name in the file's
// folder; nothing at `target` changes unless it is placed. With `replace`,
// something there is replaced (a folder never), and the new file takes the
// replaced one's permission bits and, where the system allows, its owner and
// group; it never gets more permissions than the replaced file had. Without
// `replace`, anything at `target` is left as it is and the answer is
// `targetExists`. `failed` leaves the system's reason in file.error.
//
// File systems differ in what they offer: without unnamed files, hard links
// or a rename that never replaces (FAT, exFAT, SMB, FUSE), the name is
// first taken by an empty file made exclusively, and the written file is
// renamed over it, so that nothing of anyone else's is replaced; where an
// open file cannot be renamed or removed (SMB), it is closed first.
Placement placeNewFile(NewFile& file, const std::string& target, bool replace);
// Removes the name of a file that was not put in place (closing it first
// where the system refuses to remove an open file).
void discardNewFile(NewFile& file);
// Removes `path` (a name in the file's folder) again after placeNewFile put
// `file` there, only while that name still leads to this very file; false
// otherwise.
bool removePlacedFile(NewFile& file, const std::string& path);

// Whether `target`, a name in the new file's folder, is a regular file (not
// a link) that holds byte for byte what has been written to `file`, which is
// flushed first (PlatformCompare.cpp).
bool holdsSameBytes(NewFile& file, const std::string& target);

// Temporaries of this program's stay locked while a process has them open.
// One of the temporary name form that is a regular file, last changed
// before the moment `before` (nanoseconds since the epoch, as
// nowNanoseconds) and locked by no process was left by a run that was
// killed: it is removed. Answers whether it was.
bool removeStaleTemporary(const std::string& path, std::int64_t before);
bool removeStaleTemporaryAt(int folder, const std::string& name, std::int64_t before);
// The same for every such file in `folder`; answers how many were removed.
int removeStaleTemporaries(const std::string& folder, std::int64_t before);
int removeStaleTemporaries(int folder, std::int64_t before);
std::int64_t nowNanoseconds();

// Makes the folders of the relative path `relative` below the folder
// `root`, one by one; false when one cannot be made, or when one of them
// exists as anything but a real folder (a link is never followed out of
// `root`), or the path climbs out with "..".
bool makeFoldersBelow(const std::string& root, const std::string& relative);

// For the tests of what file systems refuse: makes the next `times` calls of
// one kind fail with `error` as the system would, without making them.
enum class FileCall {
    unnamedFile,      // open with O_TMPFILE
    temporaryFile,    // the exclusive creation of a named temporary
    renameNoReplace,  // renameat2 with RENAME_NOREPLACE
    link,             // linkat
    rename,           // renameat, replacing
    unlink,           // unlinkat
    makeFolder,       // mkdirat
    count
};
void failNextCalls(FileCall call, int error, int times = 1);
// Makes the next call of a kind run `hook` first (once), for tests that
// change the file system between two steps of a placement.
void beforeNextCall(FileCall call, std::function<void()> hook);
// linkat through the seam above, for files made elsewhere (PrivateFile.cpp).
int linkFile(const std::string& from, const std::string& to);
// Where hard links are missing (FAT, exFAT): takes the name `to` in `folder`
// (AT_FDCWD: the working folder) with an empty file made exclusively, and
// renames `from` over it, so that nothing of anyone else's is replaced; the
// empty file goes again, while the name still leads to it, when the rename
// fails. `targetExists` when something is at `to` already; errno tells why
// it failed.
Placement renameOverHolder(int folder, const std::string& from, const std::string& to);

// Appends `length` bytes of the file `from`, starting at `offset`, to the end
// of what has been written to `to` (which is flushed first), in the kernel
// where the system can; false when a read or write fails or the file ends.
bool appendFileRange(const std::string& from, std::uint64_t offset, std::uint64_t length,
                     std::FILE* to);
// The same from the open descriptor `from`, which is left open.
bool appendFileRange(int from, std::uint64_t offset, std::uint64_t length, std::FILE* to);

// Whether the path names something that is neither a regular file nor a
// folder (a pipe, socket or device), following links. Opening such a thing
// can block or never end.
bool isSpecialFile(const std::string& path);

}  // namespace obscurion::platform

// The log file's calls (PlatformLog.cpp).
namespace obscurion::platform {

// Opens the log `path` for reading and appending, creating it when missing.
// A symbolic link of that name is not followed and a pipe or device never
// makes the caller wait: anything but a regular file is refused (nullptr),
// so that the log never writes into, copies or empties another file.
std::FILE* openLogFile(const std::string& path);

// What copyIntoNewFile did.
enum class NewCopy { Copied, NameTaken, Failed };
// Copies all that the open file `from` holds into a new file `to`. Whatever
// is at `to` already (a file, a folder, a link, even a dangling one) is
// neither replaced nor followed: NameTaken. A failed copy leaves no file.
NewCopy copyIntoNewFile(std::FILE* from, const std::string& to);

// Empties the open file; writers that hold it open append to it afterwards.
bool truncateFile(std::FILE* file);

}  // namespace obscurion::platform

// The input files' calls (PlatformSource.cpp).
namespace obscurion::platform {

// An input file opened once, without ever waiting, for the whole of its
// processing: whatever reads it again through name() reads the very file
// that was opened, even when its path is renamed, replaced (by another file
// or a pipe) or removed meanwhile. Pipes, sockets and devices are not opened
// for real.
class SourceFile {
  public:
    enum class State {
        open,        // a regular file or a folder, open for reading
        notRegular,  // a pipe, socket or device: refused
        failed,      // could not be opened: error() tells why
    };

    // With `nameByDescriptor` off, name() is the path, as on systems that
    // cannot name an open file. `listedRegular`: the path's folder listed it
    // as a regular file, not a link; it is then opened without a look first.
    explicit SourceFile(const std::string& path, bool nameByDescriptor = true,
                        bool listedRegular = false);
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    State state() const { return state_; }
    int error() const { return error_; }  // errno of a failed opening
    bool isFolder() const { return folder_; }
    std::uintmax_t size() const { return size_; }  // when it was opened
    // The opening itself, for reading at offsets; -1 when not open.
    int descriptor() const { return state_ == State::open ? descriptor_ : -1; }
    // A name under which the opened file itself can be opened again
    // (/proc/self/fd/N) where the system has one; otherwise the path.
    const std::string& name() const { return name_; }
    bool namesOpenFile() const { return name_ != path_; }
    // Whether the file still has the size, modification and change times it
    // had when it was opened (the change time moves with every write, even
    // one that sets the modification time back) and, when name() is its
    // path, the path still names it.
    bool unchanged() const;
    // The whole of a regular file of at most `maxBytes` bytes, read through
    // the opening; false for a larger file, a folder, or when the file does
    // not hold the size it had when it was opened.
    bool readWhole(std::string& bytes, std::size_t maxBytes) const;
    // `length` bytes from `offset`, appended to `bytes`, read through the
    // opening; false when the file does not hold them all.
    bool readRange(std::uint64_t offset, std::size_t length, std::string& bytes) const;

  private:
    std::string path_;
    std::string name_;
    State state_ = State::failed;
    int error_ = 0;
    int descriptor_ = -1;
    bool folder_ = false;
    // What the file was when opened: device, inode, size, modification time.
    std::uintmax_t device_ = 0;
    std::uintmax_t inode_ = 0;
    std::uintmax_t size_ = 0;
    std::int64_t modifiedSeconds_ = 0;
    std::int64_t modifiedNanoseconds_ = 0;
    std::int64_t changedSeconds_ = 0;
    std::int64_t changedNanoseconds_ = 0;
};

}  // namespace obscurion::platform

// The process's own circumstances (PlatformCpu.cpp, PlatformProcess.cpp).
namespace obscurion::platform {

// The number of CPUs this process may run on: those of its affinity mask,
// which taskset, a service manager or a container may narrow, not every CPU
// of the machine. At least 1.
unsigned usableCpuCount();

// terminationRequestDescriptor, with SIGINT (Ctrl-C in the terminal that
// started the program) a request to end as well, unless SIGINT is ignored,
// as a shell leaves it for a program started in the background.
int terminationOrInterruptDescriptor();
// Waits until something can be read from the descriptor (such as the one
// above); false when it cannot be waited on.
bool waitUntilReadable(int descriptor);
// The same, waiting at most `milliseconds`: whether it became readable.
bool readableWithin(int descriptor, int milliseconds);
// Sets the environment variable `name` to `value` unless it is set already
// (the user's choice wins). Before any other thread reads the environment.
void setEnvironmentDefault(const char* name, const char* value);

// Who besides this process's user may change an open file.
enum class FileWriters {
    ownerOnly,    // it belongs to this user, and only its owner may write it
    otherOwner,   // it belongs to another user
    othersWrite,  // its group or others may write it
    unknown,      // the system could not say
};
FileWriters fileWriters(int descriptor);

}  // namespace obscurion::platform
