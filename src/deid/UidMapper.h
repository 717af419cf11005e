// New UIDs for the basic profile: the same original UID always becomes the
// same new one, in every file of a run and in every later run with the same
// key, so that studies, series and references stay together in the outputs,
// while nobody without the key can go back. The new UID is "2.25." followed
// by the decimal value of the first 128 bits of HMAC-SHA-256(key, UID).
// Made once per run by the job; not shared between threads.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class UidMapper {
  public:
    explicit UidMapper(std::vector<unsigned char> key);
    ~UidMapper();
    UidMapper(const UidMapper&) = delete;
    UidMapper& operator=(const UidMapper&) = delete;

    std::string map(std::string_view uid);
    // Each UID of a multi-valued value mapped, in order and without its
    // padding; an empty value stays empty, and a well-known UID (a SOP
    // class, a transfer syntax, a coding scheme: WellKnownUids.h) stays as
    // it is.
    std::string mapEach(std::string_view uids);
    const std::vector<unsigned char>& key() const { return key_; }

  private:
    struct Hmac;

    std::vector<unsigned char> key_;
    // The UIDs mapped lately (those of a study and its series come again
    // with each file); emptied when full, as the HMAC costs less than
    // keeping every UID of a run.
    std::unordered_map<std::string, std::string> known_;
    std::unique_ptr<Hmac> hmac_;  // keyed once; none when OpenSSL cannot set it up
};

// The UID of a digest of at least 16 bytes: "2.25." followed by the decimal
// value of its first 128 bits.
std::string digestUid(const unsigned char* digest);

// The length of a key, in bytes.
inline constexpr std::size_t UidKeyBytes = 32;

// A new key from the system's secure random source.
OFCondition makeUidKey(std::vector<unsigned char>& key);
