/*
 * Derives a patient's new ID from the original ID and issuer, the key and the prefix alone, so no
 * list of earlier patients is needed. The digest is spelled out as characters, put after the
 * prefix and written over the Patient ID. Date shifting takes its days from patientDigest too, so
 * a change to the message moves dates as well as IDs.
 */
#include "KeyedPatientId.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "TagOperations.h"

namespace deid {

PatientDigest patientDigest(std::span<const unsigned char> key, std::string_view domain,
                            std::string_view originalId, std::string_view issuer) {
    std::string message;
    message.reserve(domain.size() + originalId.size() + issuer.size() + 2);
    message.append(domain).push_back('\0');
    message.append(originalId);
    // The NUL keeps ID and issuer apart: "12" of "3A" and "123" of "A" give different messages.
    if (!issuer.empty()) message.append(1, '\0').append(issuer);
    PatientDigest digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
         &length);
    return digest;
}

std::string keyedCode(const PatientDigest& digest) {
    std::string code;
    code.reserve(KeyedCodeLength);
    for (std::size_t i = 0; i < KeyedCodeLength; ++i) {
        // The five bits from bit 5i on, counted from the first byte's top bit.
        const std::size_t bit = 5 * i;
        // Five bits can straddle two bytes. For i = 3 they start at bit 15: bytes 1 and 2 are
        // joined and shifted right by 4, which leaves the last bit of byte 1 and the top four of
        // byte 2.
        const unsigned pair = (static_cast<unsigned>(digest[bit / 8]) << 8) | digest[bit / 8 + 1];
        code += KeyedCodeAlphabet[(pair >> (11 - bit % 8)) & 0x1F];
    }
    return code;
}

std::string keyedPatientId(std::span<const unsigned char> key, std::string_view prefix,
                           std::string_view originalId, std::string_view issuer) {
    return std::string(prefix) + keyedCode(patientDigest(key, PatientIdDomain, originalId, issuer));
}

OFCondition replaceKeyedPatientId(DcmItem* dataset, TagRule rule,
                                  std::span<const unsigned char> key, bool incrementPatientId,
                                  PatientIdMap& patients, std::string& given) {
    given.clear();
    OFString originalId;
    // An empty ID would give all patients of one issuer the same code, so these data sets take the
    // other replacement and `given` stays empty.
    if (!dataset || readFirstValue(dataset, DCM_PatientID, originalId).bad() ||
        originalId.empty()) {
        return replacePatientId(dataset, std::move(rule), incrementPatientId, patients);
    }
    OFString issuer;
    if (readFirstValue(dataset, DCM_IssuerOfPatientID, issuer).bad()) issuer.clear();
    given = keyedPatientId(key, std::string_view(rule.value.c_str(), rule.value.length()),
                           std::string_view(originalId.c_str(), originalId.length()),
                           std::string_view(issuer.c_str(), issuer.length()));
    rule.value = OFString(given.data(), given.size());
    return replaceValue(dataset, rule);
}

}  // namespace deid
