/*
 * Compares isKnownTag, dictionaryTag, tagKeyword and vrNamed with what DCMTK's DcmTag and DcmVR
 * answer for the same input. Questions are repeated, and one test asks about a flood of distinct
 * tags first, so that an answer kept from an earlier call has to agree with a fresh one.
 */
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <string>

#include "TagDictionary.h"

// The answers are DCMTK's own, asked again or not.
TEST(TagDictionaryTest, AnswersAsTheDictionaryDoes) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(isKnownTag(DCM_PatientID));
        EXPECT_EQ(dictionaryTag(DCM_PatientID).getEVR(), EVR_LO);
        EXPECT_EQ(std::string(tagKeyword(DCM_PatientID)), "PatientID");
        EXPECT_EQ(dictionaryTag(DCM_PatientName).getEVR(), EVR_PN);

        // An odd group is private, so without a private creator the dictionary has no entry; a
        // plain DcmTag of the same key supplies the expected answers.
        const DcmTagKey unknown(0x0009, 0x1234);
        DcmTag reference(unknown);
        EXPECT_FALSE(isKnownTag(unknown));
        EXPECT_EQ(dictionaryTag(unknown).getEVR(), reference.getEVR());
        EXPECT_EQ(std::string(tagKeyword(unknown)), reference.getTagName());
    }
}

// A crafted file may name more tags than the cache keeps: the answers stay right.
TEST(TagDictionaryTest, StaysRightPastItsSize) {
    // The element is the low 16 bits of i and the group steps on at 65536: group 0x0011 takes
    // elements 0000 to FFFF, then group 0x0013 takes 0000 to 116F. That makes 70000 distinct keys.
    for (Uint32 i = 0; i < 70000; ++i)
        isKnownTag(DcmTagKey(static_cast<Uint16>(0x0011 + 2 * (i >> 16)), static_cast<Uint16>(i)));
    EXPECT_TRUE(isKnownTag(DCM_StudyInstanceUID));
    EXPECT_EQ(dictionaryTag(DCM_StudyInstanceUID).getEVR(), EVR_UI);
}

TEST(TagDictionaryTest, NamesTheVrOfTwoCharacters) {
    EXPECT_EQ(vrNamed("SQ"), EVR_SQ);
    // Characters after the second do not count.
    EXPECT_EQ(vrNamed("UIxx"), EVR_UI);
    EXPECT_EQ(vrNamed("UN"), EVR_UN);
    EXPECT_EQ(vrNamed("zz"), DcmVR("zz").getEVR());
    // The same question again, so a remembered answer for an unknown name is checked too.
    EXPECT_EQ(vrNamed("zz"), DcmVR("zz").getEVR());
}
