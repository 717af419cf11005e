#include "UidMapper.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

#include "Conditions.h"
#include "ValueText.h"
#include "WellKnownUids.h"

namespace {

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

}  // namespace

// HMAC-SHA-256 under the run's key, set up once: the one-call HMAC looks
// the algorithm up and works the key into its pads anew for every UID, which
// costs more than the hashing itself.
struct UidMapper::Hmac {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* context = nullptr;

    // Both calls accept null, so a set-up that stopped halfway is released too.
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
        // A null key keeps the one given in setUp; the length test covers the 16 bytes that map()
        // reads.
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

std::string UidMapper::mapEach(std::string_view uids) {
    std::string mapped;
    bool first = true;
    deid::anyOfValues(uids, [&](std::string_view uid) {
        if (!first) mapped += '\\';
        first = false;
        uid = deid::withoutPadding(uid);
        // A UID mapped lately was no well-known one (nor is a digest's
        // "2.25." UID): the study's and the series' come again with each
        // file, and telling a UID from the registry's costs more than this.
        if (const auto it = known_.find(std::string(uid)); it != known_.end()) {
            mapped += it->second;
        } else if (deid::isWellKnownUid(uid)) {
            mapped += uid;
        } else if (!uid.empty()) {
            mapped += map(uid);
        }
        return false;
    });
    return mapped;
}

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
    std::string mapped = digestUid(digest);
    if (known_.size() >= KnownUids) known_.clear();
    known_.emplace(original, mapped);
    return mapped;
}

std::string digestUid(const unsigned char* digest) {
    unsigned __int128 value = 0;
    for (int i = 0; i < 16; ++i) value = (value << 8) | digest[i];
    return "2.25." + decimal(value);
}

OFCondition makeUidKey(std::vector<unsigned char>& key) {
    key.assign(UidKeyBytes, 0);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) return EC_Normal;
    // A failed call leaves an empty key, not one of zeros.
    key.clear();
    return failed("No secure random source for the key.");
}
