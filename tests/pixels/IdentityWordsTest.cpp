/*
 * Checks which words of a line read from an image are marked as identity, given the values known
 * about a patient. Each test fills an IdentityWords with add(), naming the kind of each value, and
 * passes tables of lines with their expected marks to expectMarks, which runs matchLine on each.
 * Most tables use the values set up in patient(), so changing one of those shifts the meaning of
 * cases in many tests. The cases that must stay unmarked matter as much as the others, since they
 * fix how far a misreading may go.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "IdentityWords.h"

namespace {

using pixels::IdentityWords;
using Kind = IdentityWords::Kind;

// One line read in an image, and which of its words are identity: one
// character per word, '1' marked, '0' left.
struct Case {
    std::vector<std::string> line;
    // Needs as many characters as `line` has words, or the comparison fails.
    std::string marks;
};

std::string marksOf(const std::vector<bool>& marks) {
    std::string text;
    for (const bool mark : marks) text += mark ? '1' : '0';
    return text;
}

// Uses EXPECT, so one wrong line does not hide the ones after it. The trace shows the line with
// its word boundaries, for instance [Apr][21,][1968], since the same text split differently is a
// different case.
void expectMarks(const IdentityWords& words, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.line) line += "[" + word + "]";
        SCOPED_TRACE(line);
        EXPECT_EQ(marksOf(words.matchLine(c.line)), c.marks);
    }
}

// The patient whose corners the images carry.
IdentityWords patient() {
    // Values are given as DICOM stores them: name parts separated by carets, dates as year, month
    // and day run together. The day 21 cannot be a month, so 04/21 and 21/04 can each be read in
    // one way only.
    IdentityWords words;
    words.add("MORGAN^ELLEN^^^", Kind::name);
    words.add("481516234", Kind::id);
    words.add("19680421", Kind::date);
    words.add("20140302", Kind::date);
    words.add("St. Mary's Hospital", Kind::text);
    return words;
}

TEST(IdentityWordsTest, FindsTheDateInEveryFormItIsDrawnIn) {
    // A date spread over several words marks all of them, with a stray sign in between, but not a
    // label or a time in a word of its own: "DOB:" stays and "DOB:04/21/1968" is marked whole. l
    // and O pass for 1 and 0, and a bar for a slash. One literal is split after \x98 because a hex
    // escape takes in all hex digits that follow, and the A of "Apr" is one.
    expectMarks(patient(), {
                               {{"19680421"}, "1"},
                               {{"1968-04-21"}, "1"},
                               {{"1968/04/21"}, "1"},
                               {{"1968.04.21"}, "1"},
                               {{"04/21/1968"}, "1"},
                               {{"21/04/1968"}, "1"},
                               {{"21.04.1968"}, "1"},
                               {{"04-21-1968"}, "1"},
                               {{"21-APR-1968"}, "1"},
                               {{"21", "Apr", "1968"}, "111"},
                               {{"Apr", "21", "1968"}, "111"},
                               {{"Apr", "21,", "1968"}, "111"},
                               {{"April", "21,", "1968"}, "111"},
                               {{"APRIL", "21,", "1968"}, "111"},
                               {{"\xE2\x80\x98"
                                 "Apr",
                                 "21,", "1968,"},
                                "111"},
                               {{"Apr", "21", "\xE2\x80\x94", "1968"}, "1111"},
                               {{"1968", "Apr", "21"}, "111"},
                               {{"21APR1968"}, "1"},
                               {{"04/21/68"}, "1"},
                               {{"21.04.68"}, "1"},
                               {{"4/21/1968"}, "1"},
                               {{"DOB:", "04/21/1968"}, "01"},
                               {{"DOB:04/21/1968"}, "1"},
                               {{"04/2l/l968"}, "1"},
                               {{"O4/21/1968"}, "1"},
                               {{"04|21|1968"}, "1"},
                               {{"4|21|1968"}, "1"},
                               {{"2014", "Mar", "02"}, "111"},
                               {{"2014", "Mar", "02", "10:32:11"}, "1110"},
                               {{"02-MAR-2014"}, "1"},
                               {{"Mar", "2,", "2014"}, "111"},
                               {{"2", "Mar", "2014"}, "111"},
                               {{"2014", "Mar", "O2"}, "111"},
                           });
}

// A zero drawn slashed or dotted is read as a 6, 8, 9 or 4.
TEST(IdentityWordsTest, ReadsASlashedZeroAsTheZeroItIs) {
    // In "2614 Mar 62" both sixes stand where 2014 and 02 have a zero, so the date matches. In
    // "2014 Mar 06" the zero is right but the 6 stands where the value has a 2, and in "20l4 Mar
    // 12" the 1 is no form of zero, so both lines are left.
    expectMarks(patient(), {
                               {{"2614", "Mar", "62"}, "111"},
                               {{"2814", "Mar", "92"}, "111"},
                               {{"64/21/1968"}, "1"},
                               {{"P4/21/1968"}, "1"},
                               {{"2014", "Mar", "06"}, "000"},
                               {{"20l4", "Mar", "12"}, "000"},
                           });
    IdentityWords zeros;
    zeros.add("100200300", Kind::id);
    // Each 6 in 166266366 falls on a zero of 100200300. In the second case J and % take the places
    // of the leading 1 and 0 as well.
    expectMarks(zeros, {
                           {{"166266366"}, "1"},
                           {{"J%6266366"}, "1"},
                       });
    // Not the other way round: a 6 is not read as a zero.
    IdentityWords sixes;
    sixes.add("166266366", Kind::id);
    expectMarks(sixes, {{{"100200300"}, "0"}});
}

TEST(IdentityWordsTest, LeavesTheDatesOfOtherDays) {
    // The numeric dates here are two digits away from 04/21/1968, because a single wrong digit
    // would count as a misreading: 04/22/1968 is marked in a later test. With the month in letters
    // one different digit is enough to leave the date alone, as in "1968 Apr 22". A year by
    // itself, or a month and day without a year, identifies no one.
    expectMarks(patient(), {
                               {{"04/22/1969"}, "0"},
                               {{"21.05.1969"}, "0"},
                               {{"1968", "Apr", "22"}, "000"},
                               {{"2014", "Mar", "03"}, "000"},
                               {{"2014", "Apr", "02"}, "000"},
                               {{"12", "Mar", "2014"}, "000"},
                               {{"12Mar2014"}, "0"},
                               {{"1968", "Mar", "1"}, "000"},
                               {{"Mar", "1"}, "00"},
                               {{"2014"}, "0"},
                               {{"1968"}, "0"},
                           });
    // Run together, 1/12/2014 and 11/02/2014 would read alike; 11/2/2014 is
    // 01/12/2014 cut at its first digit.
    IdentityWords january;
    january.add("20140112", Kind::date);
    // Without separators, 1/12/2014 and 11/2/2014 both give 1122014, which is 01122014 less its
    // first digit, so both are marked. 11/02/2014 gives 11022014, which differs from 01122014 in
    // two places and is left.
    expectMarks(january, {
                             {{"1/12/2014"}, "1"},
                             {{"01/12/2014"}, "1"},
                             {{"11/02/2014"}, "0"},
                             {{"11/2/2014"}, "1"},
                         });
}

TEST(IdentityWordsTest, ReadsTheDateOfADateTimeAndOtherValuesWhole) {
    IdentityWords words;
    // Only the leading 20140302 counts as the date; the time and offset after it are not needed
    // for a match.
    words.add("20140302103211.000000+0100", Kind::date);
    // There is no month 99, so this value is matched as it is written and not in the other date
    // forms. 2014-98-88 differs from it in three digits and is left.
    words.add("2014-99-99", Kind::date);
    expectMarks(words, {
                           {{"2014", "Mar", "02"}, "111"},
                           {{"02.03.2014"}, "1"},
                           {{"2014", "Mar", "01"}, "000"},
                           {{"2014-99-99"}, "1"},
                           {{"2014-98-88"}, "0"},
                       });
}

TEST(IdentityWordsTest, FindsNamesInEitherOrderAndMisread) {
    // One wrong letter is tolerated in a name part, as in ELLFN or MORGAM, but ELLE4 is not taken
    // for ELLEN. Parts may be run together or one part split in two, as in "MOR GAN". REORGANIZED
    // contains EORGAN, one letter away from MORGAN, and must still be left: a near match inside a
    // longer word does not count.
    expectMarks(patient(), {
                               {{"MORGAN", "ELLEN"}, "11"},
                               {{"ELLEN", "MORGAN"}, "11"},
                               {{"MORGAN,", "ELLEN"}, "11"},
                               {{"Morgan", "Ellen"}, "11"},
                               {{"M0RGAN"}, "1"},
                               {{"ELLFN"}, "1"},
                               {{"MORGAM"}, "1"},
                               {{"MORGAN1"}, "1"},
                               {{"ELLE4"}, "0"},
                               {{"MORGAN^ELLEN"}, "1"},
                               {{"MORGANELLEN"}, "1"},
                               {{"MORGANELLEN:F"}, "1"},
                               {{"REORGANIZED"}, "0"},
                               {{"MOR", "GAN"}, "11"},
                               {{"Name:", "MORGAN,", "ELLEN"}, "011"},
                               {{"Patient:", "ELLEN", "F"}, "010"},
                           });
}

TEST(IdentityWordsTest, FindsIdsWithTheirConfusionsOnly) {
    expectMarks(patient(), {
                               {{"481516234"}, "1"},
                               {{"48l5l6234"}, "1"},
                               {{"48I5I6234"}, "1"},
                               {{"48|5|6234"}, "1"},
                               {{"4B1516234"}, "1"},
                               {{"4815", "16234"}, "11"},
                               {{"48-151-6234"}, "1"},
                               {{"ID:", "481516234"}, "01"},
                               {{"MRN481516234"}, "1"},
                               {{"481516245"}, "0"},
                               {{"4815162341"}, "0"},
                               {{"48151634"}, "0"},
                           });
}

// A long number, or a date with its year, read with one digit wrong; in a
// frame of this patient that is the patient's value misread.
TEST(IdentityWordsTest, ReadsALongNumberWithOneDigitMisread) {
    // The allowance is for one digit, on top of the usual confusions: 48|5|6235 has two bars for 1
    // and a wrong last digit. 04/23/1969 is off in two digits and is left. "2014 Mar 03" is off in
    // one, but with the month in letters it has too few digits for the allowance.
    expectMarks(patient(), {
                               {{"481516235"}, "1"},
                               {{"581516234"}, "1"},
                               {{"48|5|6235"}, "1"},
                               {{"04/22/1968"}, "1"},
                               {{"04|22|1968"}, "1"},
                               {{"21.04.1969"}, "1"},
                               {{"04/23/1969"}, "0"},
                               {{"2014", "Mar", "03"}, "000"},
                           });
    IdentityWords shortId;
    // Seven digits are too few for the allowance, while the eight of a numeric date are enough.
    // Among short numbers a single changed digit is too likely to be some other number.
    shortId.add("4815162", Kind::id);
    expectMarks(shortId, {
                             {{"4815162"}, "1"},
                             {{"4815163"}, "0"},
                         });
}

// Text crossing the edge of the anatomy: the glyphs over air are lost and
// the one at the edge is read as a letter or a sign.
TEST(IdentityWordsTest, ReadsANumberCutAtAnEdge) {
    // A remainder counts when it reaches an end of the value and has at least six digits: 516234
    // and P481516 are marked, 48151 is not. 151623 has six digits but comes from the middle, and
    // 1516235 is both cut and misread, which is one error too many. Dates follow the same rule:
    // P21/1968 keeps six digits, 1/1968 only five.
    expectMarks(patient(), {
                               {{"1516234"}, "1"},
                               {{"J%516234"}, "1"},
                               {{"P481516"}, "1"},
                               {{"48151623"}, "1"},
                               {{"Se:", "516234"}, "01"},
                               {{"P04/21/1968"}, "1"},
                               {{"W4/21/1968"}, "1"},
                               {{"F2014", "Mar", "02"}, "111"},
                               {{"4FH1516234"}, "1"},
                               {{"48151"}, "0"},
                               {{"48X1516X34"}, "0"},
                               {{"151623"}, "0"},
                               {{"1516235"}, "0"},
                               {{"P21/1968"}, "1"},
                               {{"1/1968"}, "0"},
                           });
}

TEST(IdentityWordsTest, LeavesWordsThatNameNoOne) {
    // Exposure settings, side markers and projection names must stay legible, so short numbers and
    // common words are left. The last three lines come close to the "Mary" of the hospital's name:
    // "Ma hy" joined is one letter away from it, yet such short pieces are not enough for a match.
    expectMarks(patient(), {
                               {{"PORTABLE", "CHEST", "AP"}, "000"},
                               {{"L"}, "0"},
                               {{"R"}, "0"},
                               {{"120", "kVp", "250", "mAs"}, "0000"},
                               {{"5.0", "mm"}, "00"},
                               {{"W:", "400", "L:", "40"}, "0000"},
                               {{"SUPINE", "ERECT", "LATERAL"}, "000"},
                               {{"Se:", "3", "Im:", "42"}, "0000"},
                               // What the recogniser reads in the texture of bone.
                               {{"Ma", "hy"}, "00"},
                               {{"rary"}, "0"},
                               {{"e", "a.", "ry"}, "000"},
                           });
}

TEST(IdentityWordsTest, FindsInstitutionWordsAndTheWhole) {
    // Case and punctuation are ignored, so "St Marys" matches "St. Mary's". A longer word of the
    // value is marked on its own too, and HOSPITAL is one although it is a common word.
    expectMarks(patient(), {
                               {{"ST.", "MARY'S", "HOSPITAL"}, "111"},
                               {{"St", "Marys", "Hospital"}, "111"},
                               {{"MARY'S"}, "1"},
                               {{"HOSPITAL"}, "1"},
                           });
}

TEST(IdentityWordsTest, ShortNamePartsOnlyBesideAnotherPart) {
    IdentityWords li;
    li.add("LI^WU", Kind::name);
    // Two letters alone turn up in ordinary text, so LI is marked only next to WU, in either
    // order. "WU CHEST" is left because the neighbour is not part of the name, and "L I" because a
    // short part is not put together from pieces as "MOR GAN" is.
    expectMarks(li, {
                        {{"LI", "WU"}, "11"},
                        {{"WU", "LI"}, "11"},
                        {{"WU,", "LI"}, "11"},
                        {{"LI"}, "0"},
                        {{"WU", "CHEST"}, "00"},
                        {{"L", "I"}, "00"},
                    });
    // Beside a long part of the same name, a short one is found too.
    IdentityWords initial;
    initial.add("MORGAN^ELLEN^J", Kind::name);
    expectMarks(initial, {
                             {{"MORGAN", "ELLEN", "J"}, "111"},
                             {{"J"}, "0"},
                         });
}

TEST(IdentityWordsTest, ReadsEveryRepresentationAndAccentsAsBaseLetters) {
    IdentityWords words;
    // The equals sign separates the representations of one name, and each is matched separately.
    // Of the second one the family name alone is left while both parts together are marked, the
    // same rule as for short Latin parts.
    words.add("YAMADA^TARO=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", Kind::name);
    words.add("M\xC3\x9CLLER^J\xC3\x96RG", Kind::name);
    // This value is not valid UTF-8, so its accented letter must be recognised from the single
    // byte. The literal is split because D and E are hex digits and would otherwise become part of
    // the escape.
    words.add(
        "SCHR\xD6"
        "DER^ANNA",
        Kind::name);  // ISO 8859-1
    expectMarks(words, {
                           {{"YAMADA", "TARO"}, "11"},
                           {{"\xE5\xB1\xB1\xE7\x94\xB0", "\xE5\xA4\xAA\xE9\x83\x8E"}, "11"},
                           {{"\xE5\xB1\xB1\xE7\x94\xB0"}, "0"},
                           {{"MULLER", "JORG"}, "11"},
                           {{"M\xC3\x9CLLER"}, "1"},
                           {{"SCHRODER"}, "1"},
                       });
}

TEST(IdentityWordsTest, KnowsNothingUntilToldAndIgnoresShortIds) {
    IdentityWords words;
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(marksOf(words.matchLine({"MORGAN", "481516234"})), "00");
    words.add("12", Kind::id);
    // An ID of two digits is dropped by add(), so the object still counts as empty; otherwise the
    // 12 in "12 mm" would be marked.
    EXPECT_TRUE(words.empty());
    expectMarks(words, {{{"12", "mm"}, "00"}});
    words.add("ZQ-558-2107", Kind::id);
    EXPECT_FALSE(words.empty());
    // Matching ignores the hyphens, the case and the split into words. One changed digit at the
    // end is not forgiven here, as with the other ID of seven digits.
    expectMarks(words, {
                           {{"ZQ5582107"}, "1"},
                           {{"zq", "558", "2107"}, "111"},
                           {{"ZQ-558-2108"}, "0"},
                       });
    // A line without words gives an empty result, in keeping with one mark per word.
    EXPECT_TRUE(words.matchLine({}).empty());
}

}  // namespace
