// The one thing the engine and the dialogs ask of a log: take a line of a
// given level (0 to 9). Implemented by LogFile; tests may supply their own.
#pragma once

#include <string_view>

class LogWriter {
  public:
    virtual ~LogWriter() = default;
    // Writes `text` as one line when `lineLevel` does not exceed the log's level.
    // Callers ignore the result; a log never reports its own failures.
    virtual bool write(std::string_view text, int lineLevel) = 0;
    // The highest level of line the log keeps; one that keeps them all
    // unless it says otherwise.
    virtual int level() const { return 9; }
};
