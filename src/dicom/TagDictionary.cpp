/*
 * Answers dictionary questions from caches that each thread keeps for itself, so DCMTK is asked on
 * a miss only. The three tag questions share one cache through entryOf; the two about VR names
 * have one each, and namesVrAsDcmtk builds on vrNamed.
 */
#include "TagDictionary.h"

#include <unordered_map>

namespace {

struct Entry {
    DcmTag tag;  // keeps its name once asked for it
    bool known;
};

Entry& entryOf(const DcmTagKey& key) {
    thread_local std::unordered_map<Uint32, Entry> cache;
    // Group in the high half, element in the low: (0010,0020) becomes 0x00100020.
    const Uint32 index = Uint32{key.getGroup()} << 16 | key.getElement();
    if (const auto it = cache.find(index); it != cache.end()) return it->second;
    // A crafted file may name millions of tags: the cache stays small.
    if (cache.size() >= 65536) cache.clear();
    DcmTag tag(key);
    const bool known = tag.error().good();
    return cache.emplace(index, Entry{tag, known}).first->second;
}

}  // namespace

const DcmTag& dictionaryTag(const DcmTagKey& key) { return entryOf(key).tag; }

bool isKnownTag(const DcmTagKey& key) { return entryOf(key).known; }

// The tag keeps the name's text, so it must be the cached one: a local copy would leave the
// pointer dangling.
const char* tagKeyword(const DcmTagKey& key) { return entryOf(key).tag.getTagName(); }

DcmEVR vrNamed(const char* name) {
    thread_local std::unordered_map<Uint16, DcmEVR> cache;
    // Without the unsigned casts a byte from 0x80 up could turn negative and spoil the key. "PN"
    // gives 0x504E; two bytes allow 65536 keys, so this cache needs no limit.
    const auto key = static_cast<Uint16>(static_cast<unsigned char>(name[0]) << 8 |
                                         static_cast<unsigned char>(name[1]));
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
    const char text[3] = {name[0], name[1], '\0'};
    return cache.emplace(key, DcmVR(text).getEVR()).first->second;
}

bool namesVrAsDcmtk(const char* name) {
    thread_local std::unordered_map<Uint16, bool> cache;
    const auto key = static_cast<Uint16>(static_cast<unsigned char>(name[0]) << 8 |
                                         static_cast<unsigned char>(name[1]));
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
    const DcmVR vr(vrNamed(name));
    const char* written = vr.getValidVRName();
    // The order matters: null and each earlier character are checked before the next is read.
    const bool same = vr.isStandard() && written && written[0] == name[0] &&
                      written[1] == name[1] && written[2] == '\0';
    return cache.emplace(key, same).first->second;
}
