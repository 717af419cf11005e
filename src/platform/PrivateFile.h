// Small files that only their owner may read (the key behind the basic
// profile's new UIDs). Implemented in PrivateFile.cpp.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace obscurion::platform {

enum class PrivateFileRead {
    Read,      // `text` holds the file
    Missing,   // nothing of that name
    Unsafe,    // not a regular file, readable by others, or unreadable
    TooLarge,  // larger than the `maxBytes` asked for, and not read
    // `text` holds the file, whose file system cannot keep it private: it
    // shows permissions of others that its owner cannot take away (FAT).
    ReadNotPrivate,
};
PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes, std::string& text);

// Creates the file with mode 0600 and `text`, on disk before it is named;
// false when something is there already or it cannot be written. Never
// replaces anything. `keptPrivate` tells whether the file system kept the
// mode: FAT and exFAT show every file as readable by others.
bool createPrivateFile(const std::string& path, const std::string& text,
                       bool* keptPrivate = nullptr);

// Makes the folder `path` and every folder above it that is missing, each
// with mode 0700 (as `mkdir -p` under umask 077); folders already there keep
// their modes. False, with the system's reason in errno, when one cannot be
// made or something of its name is not a folder.
bool makePrivateFolders(const std::string& path);

// For the tests of file systems that cannot keep modes: while `mode` is not
// -1, the files made or opened here show it whatever is done to them.
void showModeForTests(int mode);

// A file that only its owner may read, written at its end and starting with
// a given header: made with mode 0600 when missing. An existing one must be a
// regular file (a link is not followed) with no other name (hard link) and,
// unless empty, must start with the header; it then loses every permission of
// others. One that fails these checks is left as it is. Writers in this and
// other processes take turns through an exclusive advisory lock on the file.
class PrivateAppendFile {
  public:
    enum class Status {
        Open,
        Failed,        // could not be opened, read or locked: the system's reason in error()
        OtherNames,    // the file has hard links
        OtherContent,  // the file holds something that does not start with the header
    };

    PrivateAppendFile(const std::string& path, std::string header);
    ~PrivateAppendFile();
    PrivateAppendFile(const PrivateAppendFile&) = delete;
    PrivateAppendFile& operator=(const PrivateAppendFile&) = delete;

    Status status() const { return status_; }
    bool valid() const { return status_ == Status::Open; }
    // Whether an open file is private; false when its file system cannot
    // keep modes (FAT, exFAT): others may read it.
    bool keptPrivate() const { return keptPrivate_; }
    const std::string& error() const { return error_; }
    // Appends `text` (which may be empty), preceded by the header when the
    // file is empty, in one write under the lock. A write cut short (a full
    // disk) is undone: the file is cut back to what it held, and the answer
    // is false.
    bool append(const std::string& text);

  private:
    int fd_ = -1;
    Status status_ = Status::Failed;
    bool keptPrivate_ = true;
    std::string header_;
    std::string error_;
    std::mutex mutex_;  // the lock is the opening's: threads sharing it take turns here
};

}  // namespace obscurion::platform
