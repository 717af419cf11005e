// Small files that only their owner may read (the key behind the basic
// profile's new UIDs). Implemented in PrivateFile.cpp.
#pragma once

#include <cstddef>
#include <string>

namespace obscurion::platform {

enum class PrivateFileRead {
    Read,     // `text` holds the file
    Missing,  // nothing of that name
    Unsafe,   // not a regular file, readable by others, or unreadable
};
PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes, std::string& text);

// Creates the file with mode 0600 and `text`, on disk before it is named;
// false when something is there already or it cannot be written. Never
// replaces anything.
bool createPrivateFile(const std::string& path, const std::string& text);

// A file that only its owner may read, written at its end: made with mode
// 0600 when missing; an existing one must be a regular file (a link is not
// followed) and loses every permission of others. `valid()` is false when it
// could not be opened, with the system's reason in `error()`.
class PrivateAppendFile {
  public:
    explicit PrivateAppendFile(const std::string& path);
    ~PrivateAppendFile();
    PrivateAppendFile(const PrivateAppendFile&) = delete;
    PrivateAppendFile& operator=(const PrivateAppendFile&) = delete;

    bool valid() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    // Whether the file held nothing when it was opened.
    bool wasEmpty() const { return wasEmpty_; }
    // Appends all of `text` in one write where the system allows; false on failure.
    bool append(const std::string& text);

  private:
    int fd_ = -1;
    bool wasEmpty_ = false;
    std::string error_;
};

}  // namespace obscurion::platform
