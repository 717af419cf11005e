// The few operating-system calls that the standard library does not offer.
// Everything here is implemented in PlatformPosix.cpp; a port to another
// system replaces that one file.
#pragma once

#include <compare>
#include <ctime>
#include <cstdint>
#include <cstdio>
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

}  // namespace obscurion::platform
