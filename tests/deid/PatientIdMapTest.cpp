// The patients of a run and their new IDs.
#include <gtest/gtest.h>

#include "PatientIdMap.h"

namespace {

// Tests how the next new patient ID is formed and how the map keeps the first new ID remembered
// for a patient.
TEST(PatientIdMapTest, NextPatientIdLooksAtTheLastCharacterOnly) {
    // A final 9 turns into 10 without a carry, so 00000019 gives 000000110; an ending that is no
    // digit, as in PAT, gets a 2 appended.
    const std::pair<const char*, const char*> cases[] = {{"0000001", "0000002"},
                                                         {"0000008", "0000009"},
                                                         {"0000009", "00000010"},
                                                         {"00000019", "000000110"},
                                                         {"PAT", "PAT2"},
                                                         {"PAT2", "PAT3"},
                                                         {"A-", "A-2"}};
    for (const auto& [last, next] : cases)
        EXPECT_EQ(PatientIdMap::nextPatientId(last), next) << last;
}

TEST(PatientIdMapTest, RememberAndFind) {
    PatientIdMap map;
    // An empty new ID is refused and leaves no entry behind.
    EXPECT_FALSE(map.rememberPatientId("12", ""));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.rememberPatientId("12", "0000001"));
    EXPECT_TRUE(map.rememberPatientId("12", "other"));  // known: left as it was
    EXPECT_EQ(map.findPatientId("12"), "0000001");
    // Lookup is exact: a trailing blank makes it another ID.
    EXPECT_EQ(map.findPatientId("12 "), std::nullopt);
    EXPECT_EQ(map.findPatientId("ab"), std::nullopt);
    EXPECT_EQ(map.entries().size(), 1u);
}

}  // namespace
