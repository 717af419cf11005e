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

}  // namespace obscurion::platform
