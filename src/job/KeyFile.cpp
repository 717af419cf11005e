/*
 * Turns a key file's path into the key's bytes, reading the file when it is there and making it
 * with a fresh key when it is not. The file holds the key as hexadecimal text: toHex writes it,
 * fromHex reads it back, and a text that does not decode is refused rather than replaced. The
 * folder functions work out the user's own key folder, the one place where a missing folder is
 * made. Nothing is kept between calls, so the file alone carries the key from run to run.
 */
#include "KeyFile.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "Conditions.h"
#include "PrivateFile.h"
#include "UidMapper.h"

namespace {

// The key in hexadecimal digits and a line end, as it is written. A file
// too long for that (a CRLF line end is fine) is no key at all rather than
// a damaged one: its size says so.
constexpr std::size_t KeyFileBytes = 2 * UidKeyBytes + 1;
constexpr std::size_t MaxKeyFileBytes = KeyFileBytes + 1;

// The high half of a byte comes first, as fromHex expects: 0x3A gives "3a".
std::string toHex(const std::vector<unsigned char>& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 0xF];
    }
    return text;
}

// Drops the line ends at the end, then joins two digits of either case into a byte: "3a" gives 3 *
// 16 + 10 = 58. A wrong length leaves `bytes` as it was, but a bad digit leaves the bytes decoded
// before it, so the caller must clear them.
bool fromHex(std::string_view text, std::vector<unsigned char>& bytes) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() != 2 * UidKeyBytes) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

}  // namespace

std::string notPrivateWarning(const std::string& file) {
    return "The file system of '" + file + "' cannot keep it private: other users may read it.";
}

// An empty value counts as not absolute, since its first character is the terminating null.
std::filesystem::path userKeyFolder(const char* xdgDataHome, const char* home) {
    const auto absolute = [](const char* path) { return path && path[0] == '/'; };
    if (absolute(xdgDataHome)) return std::filesystem::path(xdgDataHome) / "obscurion";
    if (absolute(home)) return std::filesystem::path(home) / ".local/share/obscurion";
    return {};
}

std::filesystem::path userKeyFolder() {
    return userKeyFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::string newKeyNotice(const std::string& file) {
    return "A new key was made in '" + file +
           "'. Keep it private and keep it: runs with the same key give the same new UIDs, IDs "
           "and date shifts.";
}

OFCondition loadOrCreateUidKey(const std::string& file, std::vector<unsigned char>& key,
                               std::string* warning, bool* made) {
    if (made) *made = false;
    using obscurion::platform::PrivateFileRead;
    // Writes only when there is something to warn about; otherwise the caller's string stays as it
    // came.
    const auto warn = [&](bool keptPrivate) {
        if (!keptPrivate && warning) *warning = notPrivateWarning(file);
    };
    // The second pass reads the file that another program created between this one's read and its
    // own attempt to create it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string text;
        const auto read = obscurion::platform::readPrivateFile(file, MaxKeyFileBytes, text);
        if (read == PrivateFileRead::Read || read == PrivateFileRead::ReadNotPrivate) {
            if (fromHex(text, key)) {
                warn(read == PrivateFileRead::Read);
                return EC_Normal;
            }
            key.clear();
            return failed("The key file '" + file + "' is damaged.");
        }
        if (read == PrivateFileRead::TooLarge) {
            std::error_code error;
            // The size is asked for after the read, so the file may have gone by then; the message
            // then says "more" instead of a number.
            const std::uintmax_t size = std::filesystem::file_size(file, error);
            return failed("The key file '" + file + "' must hold " + std::to_string(KeyFileBytes) +
                          " bytes; it holds " +
                          (error ? std::string("more") : std::to_string(size)) + ".");
        }
        if (read == PrivateFileRead::Unsafe) {
            return failed("The key file '" + file +
                          "' must be a regular file readable by its owner only.");
        }
        // Missing: made once, never replaced; a second program may be first.
        // The user's own folder may not be there yet; another folder that
        // is missing is a mistyped name, not one to make.
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        const std::filesystem::path own = userKeyFolder();
        std::error_code error;
        // The folders are compared as normalized text, without resolving links. When exists()
        // fails it answers false, so making the folder is still tried.
        if (!own.empty() && folder.lexically_normal() == own.lexically_normal() &&
            !std::filesystem::exists(folder, error) &&
            !obscurion::platform::makePrivateFolders(folder.string())) {
            break;
        }
        std::vector<unsigned char> fresh;
        const OFCondition generated = makeUidKey(fresh);
        if (generated.bad()) return generated;
        bool keptPrivate = true;
        if (obscurion::platform::createPrivateFile(file, toHex(fresh) + "\n", &keptPrivate)) {
            warn(keptPrivate);
            // The key is handed out only once its file is written; otherwise a run could use a key
            // that no later run can read.
            key = std::move(fresh);
            if (made) *made = true;
            return EC_Normal;
        }
    }
    return failed("The key file '" + file + "' cannot be created.");
}
