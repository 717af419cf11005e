// Keyed new Patient IDs: the new ID of a patient is made from the original
// Patient ID (and its issuer) under the key kept in obscurion.key, so the
// same patient gets the same new ID in every run and on every machine that
// holds the key, whatever else a run meets, while nobody without the key can
// go back or even tell whether two outputs are of a patient they know.
//
// The code is the first 70 bits of HMAC-SHA-256(key, message) in 14
// characters of Crockford's base32 (digits and upper case letters without
// I, L, O and U). With n patients the chance that any two share a code is
// about n^2 / 2^71: below one in a million for ten million patients, where
// 65 bits (13 characters) would give 1.4 in a million.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/ofstd/ofcond.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "PatientIdMap.h"
#include "TagRule.h"

namespace deid {

// What the patient's digest is for: each use of it has a label of its own,
// so that no two uses ever share their bytes.
inline constexpr std::string_view PatientIdDomain = "obscurion/patient-id/1";

inline constexpr std::size_t KeyedCodeLength = 14;
inline constexpr std::string_view KeyedCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// A Patient ID is an LO value of at most 64 characters: what the prefix may take.
inline constexpr std::size_t KeyedPrefixLimit = 64 - KeyedCodeLength;

using PatientDigest = std::array<unsigned char, 32>;

// HMAC-SHA-256 under `key` of the message: `domain`, a NUL, `originalId`,
// and when `issuer` is not empty a NUL and `issuer`.
PatientDigest patientDigest(std::span<const unsigned char> key, std::string_view domain,
                            std::string_view originalId, std::string_view issuer);

// The KeyedCodeLength characters of the digest's first bits, five a character.
std::string keyedCode(const PatientDigest& digest);

// `prefix` followed by the code of the patient's digest in PatientIdDomain.
std::string keyedPatientId(std::span<const unsigned char> key, std::string_view prefix,
                           std::string_view originalId, std::string_view issuer);

// The rule's value (the prefix) followed by the keyed code of the data set's
// Patient ID and Issuer of Patient ID. A data set whose Patient ID is
// missing or empty is treated as replacePatientId treats it. `given` is set
// to the keyed ID written, and emptied otherwise.
OFCondition replaceKeyedPatientId(DcmItem* dataset, TagRule rule,
                                  std::span<const unsigned char> key, bool incrementPatientId,
                                  PatientIdMap& patients, std::string& given);

}  // namespace deid
