#include "LogFile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "Platform.h"
#include "TextEscape.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// "MM/DD/YY HH:MM:SS text\n" with the text's control characters escaped,
// cut to MaxLineLength bytes. The cut never splits an escape or a UTF-8
// sequence, so a truncated line stays valid, readable text.
std::string buildLine(const std::tm& local, std::string_view text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d ", local.tm_mon + 1,
                  local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp);
    line.append(obscurion::escapeText(text, LogFile::MaxLineLength - 1 - line.size()));
    line.push_back('\n');
    return line;
}

// Backups of one second beyond this many are not made; the log waits for
// the next second.
constexpr int MaxBackupNumber = 9999;

std::string backupName(const std::string& fileName, const std::tm& utc) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%04i%02i%02i_%02i%02i%02i", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return fileName + suffix;
}

// Copies an oversized log to a backup of its own and empties it. Runs while
// the caller holds the file's lock, so no other writer can append between
// the copy and the truncation and lose its line. A backup never replaces
// anything: when the time-stamped name is taken (a backup of the same second,
// or anything else of that name), ".1", ".2", ... are tried in turn. A failed
// copy leaves the log as it is; the next call finds it still too large and
// tries again. Answers the log's length afterwards, or -1 when unknown.
long backUpIfTooLarge(std::FILE* file, const std::string& fileName, std::time_t now) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long length = std::ftell(file);
    if (length < 0 || static_cast<std::uintmax_t>(length) <= LogFile::MaxSize) return length;

    using obscurion::platform::NewCopy;
    const std::string backup = backupName(fileName, obscurion::platform::utcTime(now));
    NewCopy copied = NewCopy::NameTaken;
    for (int n = 0; n <= MaxBackupNumber && copied == NewCopy::NameTaken; ++n) {
        copied = obscurion::platform::copyIntoNewFile(
            file, n == 0 ? backup : backup + "." + std::to_string(n));
    }
    // Truncate the same file (not a new one): other writers already waiting for
    // the lock hold this file open and must append to it, not to a lost copy.
    if (copied != NewCopy::Copied || !obscurion::platform::truncateFile(file)) return length;
    std::fseek(file, 0, SEEK_END);
    return 0;
}

}  // namespace

LogFile::LogFile() : clock_([] { return std::chrono::system_clock::now(); }) {}

bool LogFile::setFileName(const char* name) {
    std::lock_guard lock(mutex_);
    fileInPlace_ = false;
    if (name == nullptr) {
        fileName_ = "error.log";
        return false;
    }
    fileName_ = name;
    return true;
}

void LogFile::setLevel(int value) {
    std::lock_guard lock(mutex_);
    level_ = (value >= 1 && value <= 9) ? value : 0;
}

void LogFile::setClock(Clock clock) {
    std::lock_guard lock(mutex_);
    if (clock)
        clock_ = std::move(clock);
    else
        clock_ = [] { return std::chrono::system_clock::now(); };
}

bool LogFile::write(std::string_view text, int lineLevel) {
    if (text.data() == nullptr || lineLevel < 0 || lineLevel > 9) return false;

    // Threads of this process queue here; other processes queue on the file lock.
    std::lock_guard lock(mutex_);
    // A line that is not written needs the file only to create it or to back
    // it up. Once this log has found the file in place and left it at most
    // 1 MiB, neither is due, so the thirty-odd detail lines of every file
    // cost no system call when verbose logging is off. (A log that another
    // process takes beyond 1 MiB is backed up at the next written line.)
    if (lineLevel > level_ && fileInPlace_) return true;
    fileInPlace_ = false;

    const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    errno = 0;
    FilePtr file(obscurion::platform::openLogFile(fileName_));
    if (!file) return failed(errno);
    if (!obscurion::platform::lockFile(file.get())) return failed(errno);

    long length = backUpIfTooLarge(file.get(), fileName_, now);

    bool ok = true;
    int error = 0;
    if (lineLevel <= level_) {
        const std::string line = buildLine(obscurion::platform::localTime(now), text);
        ok = std::fwrite(line.data(), 1, line.size(), file.get()) == line.size();
        if (!ok) error = errno;
        if (length >= 0) length += static_cast<long>(line.size());
    }
    // Closing flushes the line and then drops the lock.
    if (std::fclose(file.release()) != 0 && ok) {
        ok = false;
        error = errno;
    }
    fileInPlace_ = ok && length >= 0 && static_cast<std::uintmax_t>(length) <= MaxSize;
    return ok || failed(error);
}

bool LogFile::failed(int error) {
    int none = 0;
    firstFailure_.compare_exchange_strong(none, error != 0 ? error : EIO);
    return false;
}
