// The program's plain-text log: one time-stamped line per call, written when
// the line's level (0 to 9) does not exceed the log's level, with a
// time-stamped backup once the file has grown beyond 1 MiB. Owned by the main
// window (or the command-line program) and shared by the worker thread.
// Calls from several threads and several processes never interleave. Only a
// regular file is written: a link or a pipe of the log's name is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "LogWriter.h"

class LogFile : public LogWriter {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::uintmax_t MaxSize = 1048576;  // 1 MiB: larger logs are backed up
    static constexpr std::size_t MaxLineLength = 1023;  // stamp and line break included

    LogFile();

    // Sets the file name (used unchanged; a relative name is resolved at each
    // write). Given no name, the log takes "error.log" and answers false.
    bool setFileName(const char* name);
    // Levels 1 to 9 are kept; every other value gives 0.
    void setLevel(int value);

    int level() const override { return level_; }
    const std::string& fileName() const { return fileName_; }

    // Writes one line "MM/DD/YY HH:MM:SS text", the text's control characters
    // shown escaped (TextEscape.h). False when refused (no text, level
    // outside 0..9) or when the file cannot be opened or written, or is no
    // regular file; true otherwise, also when the line's level is above the
    // log's.
    bool write(std::string_view text, int lineLevel) override;

    // The time source of line stamps and backup names; tests set their own.
    void setClock(Clock clock);

    // The system's reason (errno's value) why the first write that failed
    // could not be written, so that the program can say so once; 0 while
    // every line was written.
    int firstFailure() const { return firstFailure_.load(); }

  private:
    std::mutex mutex_;  // serialises writers of this process
    int level_ = 0;
    std::string fileName_;
    Clock clock_;
    // This log's last call found the file a regular file and left it at most
    // MaxSize bytes long, so a line above the level has nothing to do.
    bool fileInPlace_ = false;
    std::atomic<int> firstFailure_{0};
    bool failed(int error);  // notes the first failure; answers false
};
