/*
 * Hashes a source block by block with OpenSSL's SHA-256 on the first get() and answers later calls
 * from what that call left, a failure included, which is not tried again.
 */
#include "SourceDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

const SourceDigest::Bytes* SourceDigest::get() {
    if (done_) return digest_ ? &*digest_ : nullptr;
    done_ = true;
    if (!source_) return nullptr;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return nullptr;
    constexpr std::size_t Block = 1 << 20;
    std::string block;
    for (std::uint64_t at = 0; at < source_->size(); at += Block) {
        block.clear();
        // The last block is shorter: 2,500,000 bytes are read as 1,048,576 twice and then 402,848.
        // An empty source skips the loop and gets the digest of no bytes.
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(Block, source_->size() - at));
        if (!source_->readRange(at, length, block) ||
            EVP_DigestUpdate(context.get(), block.data(), block.size()) != 1) {
            return nullptr;
        }
    }
    Bytes digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        return nullptr;
    digest_ = digest;
    return &*digest_;
}
