/*
 * Loads and saves the binary settings file, and gives other settings files a guarded read and a
 * replacement that leaves no half-written file. One function, serialize, walks the fields in a
 * fixed order for both directions, and the archive either takes them from a stream or appends them
 * to a string. Once a read falls short, the archive's state leaves Good and later reads are
 * refused, so the remaining fields keep the values they had. Saving builds all bytes in memory
 * first, then writes them to a temporary file beside the target, syncs, closes and renames it, in
 * that order.
 */
#include "SettingsFile.h"

#include <cerrno>
#include <fstream>
#include <new>
#include <random>

#include "Platform.h"

namespace fs = std::filesystem;

namespace {

// The error behind a failed C library call, or `fallback` when it left none.
std::error_code lastError(std::errc fallback = std::errc::io_error) {
    // errno is meaningful only if the caller set it to 0 before the call that failed; otherwise an
    // older error would be reported here.
    const int code = errno;
    return code != 0 ? std::error_code(code, std::generic_category())
                     : std::make_error_code(fallback);
}

SettingsResult failure(std::error_code error, const fs::path& file) {
    return {false, fileErrorText(error, file)};
}

// Appends one code point as one to four bytes, the first carrying the length in its top bits and
// each later one six bits of the value. U+00E9 gives 0xC3 0xA9: 0xE9 >> 6 is 3, and its low six
// bits are 0x29. Surrogates must be dealt with before the call, as utf8FromUtf16le does, since
// this function would encode them as they are.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16LE to UTF-8, ending at the first zero unit. A surrogate without its
// partner has no character and becomes '?'.
std::string utf8FromUtf16le(std::string_view raw) {
    const std::size_t count = raw.size() / 2;
    const auto unit = [&](std::size_t i) -> char32_t {
        return static_cast<unsigned char>(raw[2 * i]) | static_cast<unsigned char>(raw[2 * i + 1])
                                                            << 8;
    };
    std::string out;
    // Only a first guess: a unit from 0x800 up takes three bytes instead of two, and the string
    // then grows by itself.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = unit(i);
        if (c == 0) break;
        // The check of i + 1 against count comes first, so that a high surrogate in the last unit
        // does not read past the end.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            // Each half carries ten bits. For 0xD83D 0xDE00 that is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra ++i skips the second half, which would otherwise be taken for a
            // lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = U'?';
        }
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace

// `available` is the number of bytes the stream is expected to hold; it bounds every read and
// every string length taken from the file.
SettingsArchive::SettingsArchive(std::istream& in, std::uint64_t available)
    : in_(&in), available_(available) {}

SettingsArchive::SettingsArchive(std::string& out) : out_(&out) {}

// Reads exactly `count` bytes or fails, and a failure is final: the state is no longer Good, so
// later calls return at once. After a short read `to` may be partly filled, so callers use it only
// when the answer is true.
bool SettingsArchive::readBytes(char* to, std::uint64_t count) {
    if (state_ != State::Good) return false;
    // Running out of data is Ended rather than Failed; loadSettings reports only Failed as an
    // error.
    if (count > available_) {
        state_ = State::Ended;
        return false;
    }
    errno = 0;
    in_->read(to, static_cast<std::streamsize>(count));
    if (static_cast<std::uint64_t>(in_->gcount()) != count) {
        // The stream said it held more: either it failed or the file shrank.
        if (in_->bad()) {
            error_ = lastError();
            state_ = State::Failed;
        } else {
            state_ = State::Ended;
        }
        return false;
    }
    available_ -= count;
    return true;
}

// Reads a little-endian number of at most eight bytes, the size of the buffer. Starting from the
// last byte, 0x34 0x12 becomes 0x12, then 0x1234. `value` is untouched when the read fails.
bool SettingsArchive::readUnsigned(std::uint64_t& value, int byteCount) {
    unsigned char bytes[8];
    if (!readBytes(reinterpret_cast<char*>(bytes), byteCount)) return false;
    value = 0;
    for (int i = byteCount - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return true;
}

// The counterpart of readUnsigned, lowest byte first: 0x1234 in two bytes is written as 0x34 0x12.
// The shift binds tighter than the mask, so each step picks one byte.
void SettingsArchive::writeUnsigned(std::uint64_t value, int byteCount) {
    for (int i = 0; i < byteCount; ++i) *out_ += static_cast<char>(value >> (8 * i) & 0xFF);
}

void SettingsArchive::transfer(std::int32_t& value) {
    if (isLoading()) {
        std::uint64_t raw;
        // The value changes only after a complete read, which is how a short file leaves defaults
        // in place. Going through the unsigned type keeps negative numbers intact: -1 is stored as
        // four 0xFF bytes.
        if (readUnsigned(raw, 4))
            value = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    } else {
        writeUnsigned(static_cast<std::uint32_t>(value), 4);
    }
}

void SettingsArchive::transfer(std::string& value) {
    if (isLoading()) {
        loadString(value);
    } else {
        storeString(value);
    }
}

// The length prefix: a byte, then ever wider fields while the previous one is
// all ones. 0xFFFE in the first 16-bit field marks a string of 16-bit units,
// whose own length follows the same way.
bool SettingsArchive::readLength(std::uint64_t& length, bool& wide) {
    // A length of 3 is the byte 03, 300 is FF 2C 01, and 70000 is FF FF FF 70 11 01 00. Three
    // 16-bit units are announced by FF FE FF 03.
    wide = false;
    std::uint64_t value;
    if (!readUnsigned(value, 1)) return false;
    if (value < 0xFF) {
        length = value;
        return true;
    }
    if (!readUnsigned(value, 2)) return false;
    if (value == 0xFFFE) {
        wide = true;
        if (!readUnsigned(value, 1)) return false;
        if (value < 0xFF) {
            length = value;
            return true;
        }
        if (!readUnsigned(value, 2)) return false;
    }
    // After the marker the second 16-bit field is a plain length again, so 0xFFFE has its special
    // meaning only in the first one.
    if (value < 0xFFFF) {
        length = value;
        return true;
    }
    if (!readUnsigned(value, 4)) return false;
    if (value < 0xFFFFFFFF) {
        length = value;
        return true;
    }
    if (!readUnsigned(value, 8)) return false;
    if (value > 0x7FFFFFFF) {
        // A damaged file: treated like its end.
        state_ = State::Ended;
        return false;
    }
    length = value;
    return true;
}

// Assigns `value` only once all its bytes have been read, so a damaged or cut-off string leaves
// the old text.
void SettingsArchive::loadString(std::string& value) {
    std::uint64_t length;
    bool wide;
    if (!readLength(length, wide)) return;
    // A wide length counts units, not bytes. readLength answers less than 2^32, so doubling it
    // cannot overflow 64 bits.
    const std::uint64_t byteCount = wide ? 2 * length : length;
    // A length beyond the data is a damaged prefix; refuse it before
    // allocating anything for it.
    if (byteCount > available_) {
        state_ = State::Ended;
        return;
    }
    std::string raw;
    try {
        raw.resize(static_cast<std::size_t>(byteCount));
    } catch (const std::bad_alloc&) {
        error_ = std::make_error_code(std::errc::not_enough_memory);
        state_ = State::Failed;
        return;
    }
    if (!readBytes(raw.data(), byteCount)) return;
    if (wide) {
        value = utf8FromUtf16le(raw);
    } else {
        // Cuts at the first zero byte, as utf8FromUtf16le does at the first zero unit, so both
        // kinds of string end alike.
        if (const auto zero = raw.find('\0'); zero != std::string::npos) raw.resize(zero);
        value = std::move(raw);
    }
}

// Writes the length in the narrowest form that readLength understands, then the bytes as they are,
// without the marker for 16-bit units.
void SettingsArchive::storeString(const std::string& value) {
    const std::uint64_t length = value.size();
    if (length < 0xFF) {
        writeUnsigned(length, 1);
    } else if (length < 0xFFFE) {
        writeUnsigned(0xFF, 1);
        writeUnsigned(length, 2);
    } else if (length < 0xFFFFFFFF) {
        writeUnsigned(0xFF, 1);
        writeUnsigned(0xFFFF, 2);
        writeUnsigned(length, 4);
    } else {
        writeUnsigned(0xFF, 1);
        writeUnsigned(0xFFFF, 2);
        writeUnsigned(0xFFFFFFFF, 4);
        writeUnsigned(length, 8);
    }
    *out_ += value;
}

// The order of these calls is the file format. The file holds no names or tags, so moving,
// inserting or removing a call shifts the meaning of everything after it in existing files. The
// order differs from the struct's: anonymizeComments comes after the physicians and institution
// flags.
void serialize(Settings& settings, SettingsArchive& archive) {
    archive.transfer(settings.inputPath);
    archive.transfer(settings.outputPath);
    archive.transfer(settings.overwriteExisting);
    archive.transfer(settings.writeInputToOutput);
    archive.transfer(settings.singleFile);
    archive.transfer(settings.incrementPatientId);
    archive.transfer(settings.loggingEnabled);
    archive.transfer(settings.verboseLogging);
    archive.transfer(settings.newPatientName);
    archive.transfer(settings.newPatientId);
    archive.transfer(settings.physiciansName);
    archive.transfer(settings.institutionName);
    archive.transfer(settings.anonymizeAccessionNumber);
    archive.transfer(settings.anonymizePhysicians);
    archive.transfer(settings.anonymizeInstitution);
    archive.transfer(settings.anonymizeComments);
    archive.transfer(settings.changeBirthDate);
    archive.transfer(settings.setAllDatesToCurrent);
}

std::string fileErrorText(std::error_code error, const fs::path& file) {
    const std::string name = file.string();
    // Comparing with std::errc matches the portable condition, so errors from errno and from
    // std::filesystem are both recognised.
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return "Access to " + name + " was denied.";
    }
    if (error == std::errc::no_space_on_device) return "Disk full while accessing " + name + ".";
    return error.message() + " while accessing " + name + ".";
}

// A missing file is a success with `found` false, which callers must check before using `bytes`.
// When the file is there but refused or unreadable, `found` is true and `bytes` stays empty.
SettingsResult readSettingsFile(const fs::path& file, std::size_t maxBytes, std::string& bytes,
                                bool& found) {
    bytes.clear();
    found = false;
    // Opened through the input files' opening, which refuses a pipe or device
    // before it is opened and never waits for one.
    const obscurion::platform::SourceFile source(file.string(), false);
    switch (source.state()) {
        case obscurion::platform::SourceFile::State::failed:
            if (source.error() == ENOENT) return {};
            return failure(std::error_code(source.error(), std::generic_category()), file);
        case obscurion::platform::SourceFile::State::notRegular:
            return {false, file.string() + " is not a file but a pipe, socket or device."};
        case obscurion::platform::SourceFile::State::open:
            break;
    }
    found = true;
    if (source.isFolder()) return {false, file.string() + " is a folder, not a file."};
    // Settings can turn the profile off: whoever may change the file may
    // change what the outputs keep, so only the user's own file is read.
    switch (obscurion::platform::fileWriters(source.descriptor())) {
        // The question is put to the open descriptor rather than the name, so the answer concerns
        // the very file read below, even if the name is given to another file meanwhile.
        case obscurion::platform::FileWriters::ownerOnly:
            break;
        case obscurion::platform::FileWriters::otherOwner:
            return {false, file.string() +
                               " belongs to another user; settings are read only "
                               "from a file of your own."};
        case obscurion::platform::FileWriters::othersWrite:
            return {false, file.string() +
                               " may be written by other users; settings are read "
                               "only from a file that its owner alone may write "
                               "(chmod go-w)."};
        // When the writers cannot be determined the file is refused, not read.
        case obscurion::platform::FileWriters::unknown:
            return failure(std::make_error_code(std::errc::io_error), file);
    }
    if (source.readWhole(bytes, maxBytes)) return {};
    bytes.clear();
    std::error_code error;
    // file_size answers the largest possible number on failure, which would pass for a huge file;
    // hence the test of `error` after the comparison. A limit of 65536 is shown as "64 KiB", one
    // of 1000 as "1000 bytes".
    if (fs::file_size(file, error) > maxBytes && !error) {
        const std::string limit = maxBytes % 1024 == 0 ? std::to_string(maxBytes / 1024) + " KiB"
                                                       : std::to_string(maxBytes) + " bytes";
        return {false, file.string() + " is larger than " + limit +
                           ", more than a settings file ever holds."};
    }
    // It shrank or grew while being read.
    return failure(std::make_error_code(std::errc::io_error), file);
}

// Reads straight into `settings`, so whatever was read before a failure stays changed. A missing
// file is no error and changes nothing.
SettingsResult loadSettings(Settings& settings, const fs::path& file, bool createIfMissing) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // Tested before `error`, because a missing file may set that as well.
    if (status.type() == fs::file_type::not_found) {
        if (!createIfMissing) return {};
        // Append mode creates the file without truncating one that has just
        // appeared.
        errno = 0;
        std::FILE* created = std::fopen(file.c_str(), "ab");
        if (created == nullptr) return failure(lastError(), file);
        std::fclose(created);
        return {};
    }
    if (error) return failure(error, file);

    const std::uintmax_t size = fs::file_size(file, error);
    if (error) return failure(error, file);

    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) return failure(lastError(), file);

    // An empty file, such as one just created above, has size 0: the first read already ends and
    // every setting keeps its value.
    SettingsArchive archive(in, size);
    serialize(settings, archive);
    // Ended is accepted here, so a shorter file supplies the fields it holds and the rest stay as
    // they were. Bytes after the last field are not looked at.
    if (archive.state() == SettingsArchive::State::Failed) return failure(archive.error(), file);
    return {};
}

namespace {

// A file created exclusively beside the one it is to replace; removed again
// unless it has been renamed into place.
class ReplacementFile {
  public:
    // Closes before removing. This covers every early return in replaceFileContents, so a failed
    // save leaves no temporary file behind where removal succeeds.
    ~ReplacementFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    std::error_code create(const fs::path& target) {
        std::random_device seed;
        std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 | seed());
        // Only a name already taken is worth another try; any other error ends the loop at once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                          static_cast<unsigned long long>(random()));
            fs::path candidate = target;
            // Appended to the full target path, giving for example
            // config.dat.00c0ffee12345678.tmp, so the file lies in the same folder and the later
            // rename stays within one file system.
            candidate += suffix;
            errno = 0;
            // The "x" makes fopen fail if the name exists, so a file of someone else is never
            // overwritten.
            file_ = std::fopen(candidate.c_str(), "wbx");
            if (file_ != nullptr) {
                // Set only after the file has been created, so the destructor cannot remove one
                // that this object did not make.
                path_ = std::move(candidate);
                return {};
            }
            if (errno != EEXIST) return lastError();
        }
        return std::make_error_code(std::errc::file_exists);
    }

    std::FILE* get() const { return file_; }

    // Puts what was written on disk and closes the file.
    std::error_code finish() {
        errno = 0;
        // Syncing must come before the rename; otherwise a crash could leave the new name pointing
        // at data that never reached the disk. If it fails, file_ is still set and the destructor
        // closes it.
        if (!obscurion::platform::syncFile(file_)) return lastError();
        std::FILE* file = file_;
        // Cleared before fclose, which ends the stream even when it fails; the destructor would
        // otherwise close it a second time.
        file_ = nullptr;
        errno = 0;
        if (std::fclose(file) != 0) return lastError();
        return {};
    }

    std::error_code replace(const fs::path& target) {
        std::error_code error;
        // Keep the old file's permissions; a private file stays private.
        const fs::file_status old = fs::status(target, error);
        if (!error && fs::is_regular_file(old)) {
            fs::permissions(path_, old.permissions(), error);
        }
        // rename sets `error` afresh, so the answer is that of the rename alone. The empty path_
        // then tells the destructor that nothing is left to remove.
        fs::rename(path_, target, error);
        if (!error) path_.clear();
        return error;
    }

  private:
    fs::path path_;
    std::FILE* file_ = nullptr;
};

// The writer used unless a caller passes its own. fwrite may only fill the stream's buffer, so a
// full disk can show itself as late as finish().
std::error_code writeAll(std::FILE* file, std::string_view bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) return lastError();
    return {};
}

}  // namespace

SettingsResult saveSettings(const Settings& settings, const fs::path& file) {
    return saveSettings(settings, file, writeAll);
}

SettingsResult replaceFileContents(const fs::path& file, std::string_view bytes) {
    return replaceFileContents(file, bytes, writeAll);
}

SettingsResult saveSettings(const Settings& settings, const fs::path& file,
                            const SettingsWriter& writer) {
    std::string bytes;
    {
        // serialize takes a changeable reference because it also loads; the copy lets it serve a
        // const record.
        Settings copy = settings;
        SettingsArchive archive(bytes);
        serialize(copy, archive);
    }
    return replaceFileContents(file, bytes, writer);
}

SettingsResult replaceFileContents(const fs::path& file, std::string_view bytes,
                                   const SettingsWriter& writer) {
    // Renaming over a symbolic link would replace the link itself.
    fs::path target = file;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(file, error))) {
        fs::path resolved = fs::weakly_canonical(file, error);
        // If the link cannot be resolved, the target stays the path as given.
        if (!error) target = std::move(resolved);
    }

    // Until the last step succeeds the old file is untouched, and every failure before it leaves
    // the cleanup to this object's destructor. Messages name `file`, the path the user knows,
    // rather than the resolved or temporary one.
    ReplacementFile replacement;
    if (auto failed = replacement.create(target)) return failure(failed, file);
    if (auto failed = writer(replacement.get(), bytes)) return failure(failed, file);
    if (auto failed = replacement.finish()) return failure(failed, file);
    if (auto failed = replacement.replace(target)) return failure(failed, file);
    return {};
}
