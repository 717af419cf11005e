#include "LogFile.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "Platform.h"

namespace {

namespace fs = std::filesystem;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// "MM/DD/YY HH:MM:SS text\n", cut to MaxLineLength bytes. The cut never splits
// a UTF-8 sequence, so a truncated line stays valid text.
std::string buildLine(const std::tm& local, std::string_view text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d ", local.tm_mon + 1,
                  local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line(stamp);
    const std::size_t room = LogFile::MaxLineLength - 1 - line.size();
    if (text.size() > room) {
        std::size_t cut = room;
        // Back off over continuation bytes (10xxxxxx) to the start of a sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    line.append(text);
    line.push_back('\n');
    return line;
}

std::string backupName(const std::string& fileName, const std::tm& utc) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%04i%02i%02i_%02i%02i%02i", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return fileName + suffix;
}

// Copies an oversized log to its backup and empties it. Runs while the caller
// holds the file's lock, so no other writer can append between the copy and
// the truncation and lose its line. A failed copy leaves the log as it is; the
// next call finds it still too large and tries again.
void backUpIfTooLarge(std::FILE* file, const std::string& fileName, std::time_t now) {
    if (std::fseek(file, 0, SEEK_END) != 0) return;
    const long length = std::ftell(file);
    if (length < 0 || static_cast<std::uintmax_t>(length) <= LogFile::MaxSize) return;

    std::error_code error;
    const std::string backup = backupName(fileName, obscurion::platform::utcTime(now));
    if (!fs::copy_file(fileName, backup, fs::copy_options::overwrite_existing, error) || error)
        return;
    // Truncate the same file (not a new one): other writers already waiting for
    // the lock hold this file open and must append to it, not to a lost copy.
    fs::resize_file(fileName, 0, error);
    std::fseek(file, 0, SEEK_END);
}

}  // namespace

LogFile::LogFile() : clock_([] { return std::chrono::system_clock::now(); }) {}

bool LogFile::setFileName(const char* name) {
    std::lock_guard lock(mutex_);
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
    if (lineLevel > level_) {
        // A line that is not written needs the file only to create it or to
        // back it up; one look at it tells whether either is due, which keeps
        // a quiet log cheap on runs of many small files.
        std::error_code error;
        const std::uintmax_t size = fs::file_size(fileName_, error);
        if (!error && size <= MaxSize) return true;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    const std::string line = buildLine(obscurion::platform::localTime(now), text);

    FilePtr file(std::fopen(fileName_.c_str(), "ab"));
    if (!file) return false;
    if (!obscurion::platform::lockFile(file.get())) return false;

    backUpIfTooLarge(file.get(), fileName_, now);

    bool ok = true;
    if (lineLevel <= level_)
        ok = std::fwrite(line.data(), 1, line.size(), file.get()) == line.size();
    // Closing flushes the line and then drops the lock.
    if (std::fclose(file.release()) != 0) ok = false;
    return ok;
}
