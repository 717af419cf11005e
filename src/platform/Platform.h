// The few operating-system calls that the standard library does not offer.
// Everything here is implemented in PlatformPosix.cpp; a port to another
// system replaces that one file.
#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace obscurion::platform {

// Takes an advisory exclusive lock on the whole of an open file, waiting until
// other holders (in this or another process) have released theirs. The lock
// is released by unlockFile or when the file is closed.
bool lockFile(std::FILE* file);
void unlockFile(std::FILE* file);

// Flushes the stream and asks the system to put the file's data on disk.
bool syncFile(std::FILE* file);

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

// Creates a new, empty file with a unique name in `folder` (name starting
// with `stem`), readable and writable as the process's umask allows, and
// answers its path; nullopt when no file can be created there.
std::optional<std::string> createUniqueFile(const std::string& folder, const std::string& stem);
// The same, answering the new file open for writing; `path` receives its name.
std::FILE* openUniqueFile(const std::string& folder, const std::string& stem, std::string& path);

// A new file being written, to be put in place under its target name only
// once it is complete. Where the system allows, it has no name at all until
// then, so a program that dies while writing leaves nothing behind;
// otherwise it has a unique name beside the target.
struct NewFile {
    std::FILE* file = nullptr;  // open for writing; the caller closes it
    std::string temporary;      // its name, or empty while it has none
};
std::optional<NewFile> openNewFile(const std::string& folder, const std::string& stem);
// Puts the written, still open file in place under `target`, replacing what
// is there; nothing at `target` changes when this fails.
bool placeNewFile(NewFile& file, const std::string& target);
// Removes the name of a file that was not put in place.
void discardNewFile(const NewFile& file);

// Appends `length` bytes of the file `from`, starting at `offset`, to the end
// of what has been written to `to` (which is flushed first), in the kernel
// where the system can; false when a read or write fails or the file ends.
bool appendFileRange(const std::string& from, std::uint64_t offset, std::uint64_t length,
                     std::FILE* to);

// Whether the path names something that is neither a regular file nor a
// folder (a pipe, socket or device), following links. Opening such a thing
// can block or never end.
bool isSpecialFile(const std::string& path);

}  // namespace obscurion::platform
