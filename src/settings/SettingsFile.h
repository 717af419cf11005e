// Reading and writing the settings record as config.dat: 18 items with no
// header, little-endian 32-bit integers and length-prefixed strings, in the
// binary archive layout that earlier versions of the program wrote, so that
// files move both ways between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <system_error>

#include "Settings.h"

// One pass over the items of one record, either loading them from a stream or
// storing them into a byte buffer. Made on the stack by loadSettings and
// saveSettings (or a test) and handed to serialize; it borrows the stream or
// buffer, which must outlive it.
//
// Loading never reads past the end of the data it was given: an item that is
// cut short, or a string whose length exceeds what is left, ends the pass
// quietly (State::Ended) and leaves that item and every later one untouched.
// Only a failing stream or an impossible allocation is an error.
class SettingsArchive {
  public:
    enum class State { Good, Ended, Failed };

    // Loading direction: reads from `in`, which holds `available` more bytes.
    SettingsArchive(std::istream& in, std::uint64_t available);
    // Storing direction: appends the encoded items to `out`.
    explicit SettingsArchive(std::string& out);

    SettingsArchive(const SettingsArchive&) = delete;
    SettingsArchive& operator=(const SettingsArchive&) = delete;

    bool isLoading() const { return in_ != nullptr; }
    State state() const { return state_; }
    // The cause of State::Failed.
    std::error_code error() const { return error_; }

    // Reads or writes one item. While loading, the value is replaced only once
    // the item has been read completely, and nothing more is read after the
    // pass has ended or failed.
    void transfer(std::int32_t& value);
    void transfer(std::string& value);

  private:
    bool readBytes(char* to, std::uint64_t count);
    bool readUnsigned(std::uint64_t& value, int byteCount);
    bool readLength(std::uint64_t& length, bool& wide);
    void writeUnsigned(std::uint64_t value, int byteCount);
    void loadString(std::string& value);
    void storeString(const std::string& value);

    std::istream* in_ = nullptr;
    std::string* out_ = nullptr;
    std::uint64_t available_ = 0;
    State state_ = State::Good;
    std::error_code error_;
};

// Visits the 18 items in file order, loading or storing according to the
// archive's direction. The last six flags are not in the record's order.
void serialize(Settings& settings, SettingsArchive& archive);

// Outcome of loading or saving. `errorText` is the system's text for the
// failure and names the file, ready for a message box.
struct SettingsResult {
    bool ok = true;
    std::string errorText;
};

// Puts the encoded record into the open temporary file. The normal writer is
// a plain fwrite; tests pass one that fails part-way.
using SettingsWriter = std::function<std::error_code(std::FILE* file, std::string_view bytes)>;

// Loads `file` into `settings`; items the file does not hold keep their
// values. A missing file is no error: with `createIfMissing` it is created
// empty (the desktop program does this at start-up), otherwise nothing is
// touched.
SettingsResult loadSettings(Settings& settings, const std::filesystem::path& file,
                            bool createIfMissing = true);

// Writes the record to a new file beside `file`, puts it on disk and only then
// renames it over `file`, so a failed save leaves the old file as it was. A
// symbolic link named `file` is kept and its target replaced.
SettingsResult saveSettings(const Settings& settings, const std::filesystem::path& file);
SettingsResult saveSettings(const Settings& settings, const std::filesystem::path& file,
                            const SettingsWriter& writer);

// Writes `bytes` as the whole new content of `file` the same safe way.
SettingsResult replaceFileContents(const std::filesystem::path& file, std::string_view bytes);
SettingsResult replaceFileContents(const std::filesystem::path& file, std::string_view bytes,
                                   const SettingsWriter& writer);

// The whole of a small text file of settings, read without ever waiting: a
// pipe, socket or device (a link to one too) and a folder are refused, and so
// are a file of more than `maxBytes` and one that belongs to another user or
// that its group or others may write, each with a message naming the file. A
// missing file is no error: `found` is false and `bytes` empty.
SettingsResult readSettingsFile(const std::filesystem::path& file, std::size_t maxBytes,
                                std::string& bytes, bool& found);

// The message for a file error, e.g. "Access to config.dat was denied.".
std::string fileErrorText(std::error_code error, const std::filesystem::path& file);
