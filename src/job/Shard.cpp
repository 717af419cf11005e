/*
 * Hashes a path to a shard number and builds file names that carry the shard.
 */
#include "Shard.h"

#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>

int shardOf(std::string_view relativePath, int count) {
    if (count <= 1) return 1;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(relativePath.data()), relativePath.size(),
           digest);
    std::uint64_t value = 0;
    // The first byte ends up highest: six zero bytes followed by 1 and 2 give 258, which with 7
    // shards is 258 % 7 + 1 = 7.
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    return static_cast<int>(value % static_cast<std::uint64_t>(count)) + 1;
}

std::string shardSuffix(int index, int count) {
    return "-shard-" + std::to_string(index) + "-of-" + std::to_string(count);
}

std::string shardFileName(const std::string& file, int index, int count) {
    std::filesystem::path path(file);
    // Only the last extension is split off: a.tar.gz becomes a.tar-shard-3-of-7.gz.
    const std::string name =
        path.stem().string() + shardSuffix(index, count) + path.extension().string();
    return path.replace_filename(name).string();
}
