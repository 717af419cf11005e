/*
 * Replaces UIDs with new ones computed from a secret key, so the same key and original give the
 * same new UID in every run. loadOrCreateUidKey() supplies the key, reading it as hex text from a
 * file or making it on first use. UidMapper then hashes each UID with it and remembers the result
 * in known_.
 */
#include "UidMapper.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "PrivateFile.h"

namespace {

constexpr std::size_t KeyBytes = 32;

// The decimal digits of a 128-bit number.
std::string decimal(unsigned __int128 value) {
    // The loop below would give an empty string for zero.
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    // Division yields the lowest digit first: 120 is collected as "021".
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 0xF];
    }
    return text;
}

// Accepts exactly 64 hex digits of either case, with line ends after them. On a bad digit bytes is
// left partly filled, so it counts only when the result is true.
bool fromHex(std::string_view text, std::vector<unsigned char>& bytes) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.size() != 2 * KeyBytes) return false;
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

UidMapper::UidMapper(std::vector<unsigned char> key) : key_(std::move(key)) {}

// Changes known_ without a lock, so calls on one object must not overlap.
std::string UidMapper::map(std::string_view uid) {
    const std::string original(uid);
    if (const auto it = known_.find(original); it != known_.end()) return it->second;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(original.data()), original.size(), digest, &length);
    unsigned __int128 value = 0;
    // The first 16 of the 32 digest bytes form the number, highest byte first: 01 then 02 gives
    // 0x0102, or 258.
    for (int i = 0; i < 16; ++i) value = (value << 8) | digest[i];
    // At most 39 digits follow the 5-character prefix, so the result stays within the 64
    // characters a DICOM UID may have.
    std::string mapped = "2.25." + decimal(value);
    known_.emplace(original, mapped);
    return mapped;
}

// Returns an empty key and sets error on failure.
std::vector<unsigned char> loadOrCreateUidKey(const std::string& file, std::string& error) {
    std::vector<unsigned char> key;
    // The second round is for a file that another program creates between this one's read and its
    // own attempt: creation fails here, and the next read picks up the other's key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string text;
        const auto read = obscurion::platform::readPrivateFile(file, 4096, text);
        if (read == obscurion::platform::PrivateFileRead::Read) {
            if (fromHex(text, key)) return key;
            // A damaged file is reported, not replaced: a new key would map the same originals to
            // different UIDs.
            error = "The key file '" + file + "' is damaged.";
            return {};
        }
        if (read == obscurion::platform::PrivateFileRead::Unsafe) {
            error =
                "The key file '" + file + "' must be a regular file readable by its owner only.";
            return {};
        }
        // Missing: made once, never replaced; a second program may be first.
        std::vector<unsigned char> fresh(KeyBytes);
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
            error = "No secure random source for the key.";
            return {};
        }
        // The key is returned only once it is stored, so no UID is mapped with a key that later
        // runs can't find.
        if (obscurion::platform::createPrivateFile(file, toHex(fresh) + "\n")) return fresh;
    }
    error = "The key file '" + file + "' cannot be created.";
    return {};
}
