// Keyed new Patient IDs: the code of a patient under a key.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <gtest/gtest.h>

#include <string>

#include "KeyedPatientId.h"
#include "ProfileTestSupport.h"

namespace {

using namespace testing_support;

TEST(KeyedPatientId, TheCodeIsPinnedByKeyIdAndIssuer) {
    const std::vector<unsigned char> key = testKey();
    // HMAC-SHA-256 under the key 01 02 ... 20 of "obscurion/patient-id/1\0PID-1"
    // (and "\0HOSP-A"), its first 70 bits in Crockford's base32.
    EXPECT_EQ(deid::keyedPatientId(key, "ANON-", "PID-1", ""), "ANON-PEH2SWG8MXDWCY");
    EXPECT_EQ(deid::keyedPatientId(key, "", "PID-1", "HOSP-A"), "JN32JWZC7TNGHB");
    const deid::PatientDigest digest = deid::patientDigest(key, deid::PatientIdDomain, "PID-1", "");
    EXPECT_EQ(digest[0], 0xb3);
    EXPECT_EQ(digest[31], 0x9a);

    const std::string code = deid::keyedPatientId(key, "", "PID-1", "");
    EXPECT_NE(deid::keyedPatientId(testKey(2), "", "PID-1", ""), code);
    EXPECT_NE(deid::keyedPatientId(key, "", "PID-2", ""), code);
    // Another use of the patient's digest never shares its bytes.
    EXPECT_NE(deid::patientDigest(key, "obscurion/other/1", "PID-1", ""), digest);
    // The issuer follows the ID after a NUL: no other pair spells the same message.
    EXPECT_NE(deid::keyedPatientId(key, "", "PID-1H", "OSP-A"),
              deid::keyedPatientId(key, "", "PID-1", "HOSP-A"));
}

TEST(KeyedPatientId, ADataSetGetsItsPatientsCodeAndOneWithoutAnIdTheNumbering) {
    const std::vector<unsigned char> key = testKey();
    const TagRule rule{DCM_PatientID, "ANON-", ReplacePatientId, "Patient ID"};
    const struct {
        const char* id;
        const char* issuer;  // none when null
        std::string expected;
        std::string given;
    } cases[] = {
        {"PID-1", nullptr, "ANON-PEH2SWG8MXDWCY", "ANON-PEH2SWG8MXDWCY"},
        {"  PID-1 ", "", "ANON-PEH2SWG8MXDWCY", "ANON-PEH2SWG8MXDWCY"},
        {"PID-1", "HOSP-A", "ANON-JN32JWZC7TNGHB", "ANON-JN32JWZC7TNGHB"},
        {"", nullptr, "ANON-", ""},
        {"  ", "HOSP-A", "ANON-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + "/" + (c.issuer ? c.issuer : "(none)"));
        DcmItem item;
        item.putAndInsertString(DCM_PatientID, c.id);
        if (c.issuer) item.putAndInsertString(DCM_IssuerOfPatientID, c.issuer);
        PatientIdMap patients;
        std::string given = "left from before";
        EXPECT_TRUE(deid::replaceKeyedPatientId(&item, rule, key, true, patients, given).good());
        OFString written;
        item.findAndGetOFString(DCM_PatientID, written);
        EXPECT_EQ(written.c_str(), c.expected);
        EXPECT_EQ(given, c.given);
        // Only a patient without an ID is numbered.
        EXPECT_EQ(patients.empty(), !c.given.empty());
    }
}

}  // namespace
