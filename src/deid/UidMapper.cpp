#include "UidMapper.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

#include "PrivateFile.h"

namespace {

constexpr std::size_t KeyBytes = 32;
constexpr std::size_t KnownUids = 4096;

// The decimal digits of a 128-bit number.
std::string decimal(unsigned __int128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value > 0) {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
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

// HMAC-SHA-256 under the run's key, set up once: the one-call HMAC looks
// the algorithm up and works the key into its pads anew for every UID, which
// costs more than the hashing itself.
struct UidMapper::Hmac {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* context = nullptr;

    ~Hmac() {
        EVP_MAC_CTX_free(context);
        EVP_MAC_free(mac);
    }

    bool setUp(const std::vector<unsigned char>& key) {
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac) return false;
        context = EVP_MAC_CTX_new(mac);
        if (!context) return false;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        return EVP_MAC_init(context, key.data(), key.size(), params) == 1;
    }

    // Starts anew with the same key.
    bool compute(std::string_view data, unsigned char* digest, std::size_t capacity) {
        std::size_t length = 0;
        return EVP_MAC_init(context, nullptr, 0, nullptr) == 1 &&
               EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()),
                              data.size()) == 1 &&
               EVP_MAC_final(context, digest, &length, capacity) == 1 && length >= 16;
    }
};

UidMapper::UidMapper(std::vector<unsigned char> key) : key_(std::move(key)) {
    // Without a key, OpenSSL's keyed context would take none at all.
    if (key_.empty()) return;
    auto hmac = std::make_unique<Hmac>();
    if (hmac->setUp(key_)) hmac_ = std::move(hmac);
}

UidMapper::~UidMapper() = default;

std::string UidMapper::map(std::string_view uid) {
    const std::string original(uid);
    if (const auto it = known_.find(original); it != known_.end()) return it->second;
    unsigned char digest[EVP_MAX_MD_SIZE];
    if (!hmac_ || !hmac_->compute(original, digest, sizeof digest)) {
        unsigned int length = 0;
        HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(original.data()), original.size(), digest,
             &length);
    }
    unsigned __int128 value = 0;
    for (int i = 0; i < 16; ++i) value = (value << 8) | digest[i];
    std::string mapped = "2.25." + decimal(value);
    if (known_.size() >= KnownUids) known_.clear();
    known_.emplace(original, mapped);
    return mapped;
}

std::vector<unsigned char> loadOrCreateUidKey(const std::string& file, std::string& error) {
    std::vector<unsigned char> key;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string text;
        const auto read = obscurion::platform::readPrivateFile(file, 4096, text);
        if (read == obscurion::platform::PrivateFileRead::Read) {
            if (fromHex(text, key)) return key;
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
        if (obscurion::platform::createPrivateFile(file, toHex(fresh) + "\n")) return fresh;
    }
    error = "The key file '" + file + "' cannot be created.";
    return {};
}
