/*
 * Checks which words a keep list lets stay and which it gives up. The built-in list is asked word
 * by word. Then a file is written to a temporary directory, loaded in its place, looked for where
 * there is none and finally broken, and the outcome is read from the returned list or the error
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "KeepWords.h"
#include "TestSupport.h"

namespace {

using pixels::KeepWords;

TEST(KeepWordsTest, TheBuiltInListKeepsOrientationUnitsModesAndProbesAndNothingThatNames) {
    const KeepWords list = KeepWords::builtIn();
    for (const char* kept : {"L", "R", "(R)", "AP", "LAO", "Lat", "PORTABLE", "cm", "kVp", "5.0cm",
                             "12MHz", "-3dB", "120kV", "30%", "2.5cm/s", "2D", "THI", "PW", "CFM",
                             "Gain", "C5-1", "L12-5", "IC5-9-D", "9L", "4C", "W:", "-", "..."}) {
        EXPECT_TRUE(list.keeps(kept)) << kept;
    }
    for (const char* blanked : {"MORGAN", "Ellen", "481516234", "04/21/1968", "45Y", "ST",
                                "MARY'S", "HOSPITAL", "120", "2014", "Mar", "ID:", "MRN123"}) {
        EXPECT_FALSE(list.keeps(blanked)) << blanked;
    }
}

TEST(KeepWordsTest, AFileBesideTheSettingsReplacesTheListAndABadLineIsRefusedWithItsNumber) {
    testing_support::TempDir dir;
    const std::string file = (dir / "keep-words.txt").string();
    // Mixes both line endings, a comment, an empty line and padding; the checks show that letter
    // case does not matter.
    testing_support::writeBytes(file, "# ours\r\n\r\n  morgan  \nabc[0-9]+\n");
    std::string error;
    const auto ours = KeepWords::load(file, error);
    ASSERT_TRUE(ours) << error;
    EXPECT_TRUE(ours->keeps("MORGAN"));
    EXPECT_TRUE(ours->keeps("abc12"));
    EXPECT_FALSE(ours->keeps("L"));

    // A missing file is no error: the built-in list comes back.
    const auto missing = KeepWords::load((dir / "none.txt").string(), error);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->keeps("L"));

    testing_support::writeBytes(file, "cm\n(mm\n");
    EXPECT_FALSE(KeepWords::load(file, error));
    EXPECT_EQ(error.rfind(file + ", line 2: '(mm' is not a regular expression", 0), 0u) << error;
}

}  // namespace
