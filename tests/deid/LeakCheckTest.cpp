// The leak check: what it notes in a source, and what it finds in an output.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/ofstd/ofchrenc.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "BasicProfile.h"
#include "CodedConcepts.h"
#include "CommonWords.h"
#include "LeakCheck.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A text written into an output, and whether the leak check finds it.
struct Written {
    const char* text;
    bool found;
};

// The PHI file as a run leaves it: the values a test writes over it are
// noted by the leak check, then the basic profile is applied.
struct ProfiledPhi {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    LeakCheck leaks;
    UidMapper uids{testKey()};

    ProfiledPhi() = default;
    ProfiledPhi(const ProfiledPhi&) = delete;  // d refers to this one's file
    // The values the source holds in place of the PHI file's own.
    explicit ProfiledPhi(std::initializer_list<std::pair<DcmTagKey, const char*>> values) {
        for (const auto& [tag, value] : values) d.putAndInsertString(tag, value);
    }
    void profile() {
        leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
        ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    }
    // A copy of the profiled file with one value written into it.
    DcmDataset with(DcmTagKey tag, const char* text) const {
        DcmDataset output(d);
        output.putAndInsertString(tag, text);
        return output;
    }
    // Each text in the Image Comments is found, or not, and after the mask
    // is found no more.
    void expectFoundThenMasked(std::span<const Written> cases) {
        for (const Written& c : cases) {
            SCOPED_TRACE(c.text);
            DcmDataset output = with(DCM_ImageComments, c.text);
            EXPECT_EQ(leaks.findIn(output).has_value(), c.found);
            leaks.mask(output, uids);
            EXPECT_EQ(leaks.findIn(output), std::nullopt);
        }
    }
};

std::string valueOf(DcmItem& item, DcmTagKey tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return std::string(value.c_str(), value.length());
}

// A coded concept in the Anatomic Region Sequence.
void addCode(DcmItem& dataset, const char* value, const char* scheme, const char* meaning) {
    DcmItem* code = nullptr;
    dataset.findOrCreateSequenceItem(DCM_AnatomicRegionSequence, code, -2);
    code->putAndInsertString(DCM_CodeValue, value);
    code->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
    code->putAndInsertString(DCM_CodeMeaning, meaning);
}

TEST(LeakCheck, FindsAPlantedNameAsAWholeWordInAnyCase) {
    ProfiledPhi p;
    p.profile();
    ASSERT_EQ(p.leaks.findIn(p.d), std::nullopt);

    // Body Part Examined is not in the table: a name written there is found.
    p.d.putAndInsertString(DCM_BodyPartExamined, "QUIXOTE");
    const auto hit = p.leaks.findIn(p.d);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NE(hit->find("BodyPartExamined"), std::string::npos) << *hit;
    // A part of a longer word is no hit; an original UID is, inside a list.
    p.d.putAndInsertString(DCM_BodyPartExamined, "QUIXOTESQUE");
    EXPECT_EQ(p.leaks.findIn(p.d), std::nullopt);
    p.d.putAndInsertString(DCM_ImageComments, ("see " + p.phi.seriesUid + " too").c_str());
    EXPECT_TRUE(p.leaks.findIn(p.d).has_value());
    // A value the output holds by right is not searched for.
    p.leaks.allow(p.phi.seriesUid);
    EXPECT_EQ(p.leaks.findIn(p.d), std::nullopt);
}

// The run's new Patient IDs are allowed from one set that grows as the run
// goes: a value added after a search counts for the next one, in each of
// the forms an ID is searched in, as the value allowed by the file would.
TEST(LeakCheck, ValuesTheRunAllowsCountAsSoonAsTheyAreAdded) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    LeakCheck byFile;
    LeakCheck byRun;
    for (LeakCheck* leaks : {&byFile, &byRun})
        leaks->collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    AllowedValues run;
    byRun.allow(run);
    const char* written[] = {"LM-884213", "see LM-884213 too", "see LM884213 too",
                             "see lm 884213 too", "884213"};
    for (const char* value : written) {
        SCOPED_TRACE(value);
        d.putAndInsertString(DCM_ImageComments, value);
        EXPECT_TRUE(byRun.findIn(d).has_value());
    }
    for (const char* value : {"0000007", " lm-884213 "}) {
        run.add(value);
        byFile.allow(value);
    }
    EXPECT_EQ(run.size(), 2u);
    for (const char* value : written) {
        SCOPED_TRACE(value);
        d.putAndInsertString(DCM_ImageComments, value);
        EXPECT_EQ(byRun.findIn(d), byFile.findIn(d));
    }
    // The ID itself, whole or in text, is the one the run gave.
    for (const char* value : {"LM-884213", "see LM-884213 too"}) {
        d.putAndInsertString(DCM_ImageComments, value);
        EXPECT_EQ(byRun.findIn(d), std::nullopt) << value;
    }
}

// Real files repeat vendor values of their private blocks, and clinical text
// of their descriptions, in attributes that rightly stay: neither is a leak.

TEST(LeakCheck, VendorValuesAndClinicalTextKeptElsewhereAreNoLeak) {
    ProfiledPhi p({{DCM_ManufacturerModelName, "LightSpeed Ultra"},
                   {DCM_GantryDetectorTilt, "0.000000"},
                   {DCM_SeriesDescription, "WHOLE BODY"},
                   {DCM_BodyPartExamined, "WHOLE BODY"}});
    auto* model = new DcmLongString(DcmTag(0x0029, 0x1011, DcmVR(EVR_LO)));
    model->putString("LightSpeed Ultra");
    p.d.insert(model, OFTrue);
    auto* tilt = new DcmDecimalString(DcmTag(0x0029, 0x1012, DcmVR(EVR_DS)));
    tilt->putString("0.000000");
    p.d.insert(tilt, OFTrue);
    p.profile();
    EXPECT_EQ(p.leaks.findIn(p.d), std::nullopt);

    // Text that only a removed attribute held is searched for all the same,
    // and so is a name, wherever else the source held it.
    p.d.putAndInsertString(DCM_ImageType, "KNEE OF ALONSO AFTER THE WINDMILL");
    EXPECT_TRUE(p.leaks.findIn(p.d).has_value());
    p.d.putAndInsertString(DCM_ImageType, "ORIGINAL");
    ProfiledPhi named({{DCM_BodyPartExamined, "QUIXOTE"}});
    named.profile();
    EXPECT_TRUE(named.leaks.findIn(named.d).has_value());
}

// An output is read as people read it: without regard to accents, to the
// separators of an ID, to the order of names or to how a date is written;
// the vocabulary of the standard's coded concepts is no one's.
TEST(LeakCheck, FindsTheSourcesValuesInTheFormsPeopleWriteThem) {
    ProfiledPhi p({{DCM_SpecificCharacterSet, "ISO_IR 192"},
                   {DCM_PatientName, "Holloway^Beatrix^Al"},
                   {DCM_PatientID, "ZQ-558-2107"},
                   {DCM_PatientBirthDate, "19610407"},
                   {DCM_OperatorsName, "\xC3\x98sterg\xC3\xA5rd^S\xC3\xB8ren"},
                   {DCM_PerformingPhysicianName, "Text^Enter"}});
    p.profile();
    ASSERT_EQ(p.leaks.findIn(p.d), std::nullopt);

    const struct {
        const char* text;
        bool found;
        const char* scheme = nullptr;  // the text is then a code's meaning
        DcmTagKey tag = DCM_ImageComments;
    } cases[] = {
        {"ZQ5582107", true},
        {"zq 558 2107", true},
        {"ZQ5582107A", true},
        {"ref 5582107", true},
        {"ZQ55821070", false},
        {"Dr Soren Ostergard", true},
        {"S\xF8ren", true},  // ISO 8859-1
        {"HOLLOWAYBEATRIX", true},
        {"BeatrixHolloway", true},
        {"19610407", true},
        {"1961-04-07", true},
        {"07/04/1961", true},
        {"04/07/1961", true},
        {"07.04.1961", true},
        {"born 7 Apr 1961", true},
        {"07 April 1961", true},
        {"AL", false},
        {"Holloway", true, "SCT"},
        {"Holloway", true, "DCM"},
        {"Holloway", true, "99LOCAL"},
        {"Knee", false, "SCT"},
        // A report's value type is a term of the standard, not a name part;
        // anything else there is searched.
        {"TEXT", false, nullptr, DCM_ValueType},
        {"TEXT", true, nullptr, DCM_Modality},
        {"HOLLOWAY", true, nullptr, DCM_ValueType},
    };
    // A standard scheme's Code Value is vocabulary only in the scheme's
    // form; an ID there, or with a prefix in a local code, is found.
    const struct {
        const char* value;
        const char* scheme;
        bool found;
    } codes[] = {
        {"ZQ5582107", "SCT", true},     {"ZQ-558-2107", "DCM", true},
        {"MR5582107", "99LOCAL", true}, {"MRZQ5582107", "99LOCAL", true},
        {"5582107", "SCT", false},      {"T-D0050", "SRT", false},
        {"11529-5", "LN", false},       {"MRZQ5582107X", "99LOCAL", true},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(std::string(c.value) + " as a code of " + c.scheme);
        DcmDataset output(p.d);
        addCode(output, c.value, c.scheme, "Knee");
        EXPECT_EQ(p.leaks.findIn(output).has_value(), c.found);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.scheme ? std::string(" coded in ") + c.scheme : ""));
        DcmDataset output(p.d);
        if (c.scheme) {
            addCode(output, "T-D0050", c.scheme, c.text);
        } else {
            output.putAndInsertString(c.tag, c.text);
        }
        EXPECT_EQ(p.leaks.findIn(output).has_value(), c.found);
    }
}

// What is found is masked where a mask keeps the value valid for its VR;
// elsewhere the whole value gives way to a valid one.
TEST(LeakCheck, MasksWhatItFindsOrReplacesValuesAMaskWouldBreak) {
    ProfiledPhi p({{DCM_PatientBirthDate, "19610407"}});
    p.profile();
    const struct {
        DcmTagKey tag;
        std::string value;
        std::string masked;
    } cases[] = {
        {DCM_ImageComments, "Knee of Quixote, LM 884213", "Knee of XXXXXXX, XXXXXXXXX"},
        {DCM_BodyPartExamined, "QUIXOTE", "XXXXXXX"},
        {DCM_ImageType, "ORIGINAL\\QUIXOTE", "ORIGINAL\\XXXXXXX"},
        {DCM_PerformingPhysicianName, "Panza^Sancho", "Anonymized"},
        {DCM_CalibrationDate, "19610407", "19000101"},
        {DCM_FrameOfReferenceUID, p.phi.seriesUid, p.uids.map(p.phi.seriesUid)},
    };
    DcmDataset output(p.d);
    std::set<std::string> names;
    for (const auto& c : cases) {
        output.putAndInsertString(c.tag, c.value.c_str());
        names.insert(std::string(DcmTag(c.tag).getTagName()) + " " + c.tag.toString().c_str());
    }
    const std::vector<std::string> masked = p.leaks.mask(output, p.uids);
    EXPECT_EQ(masked.size(), names.size());
    EXPECT_EQ(std::set<std::string>(masked.begin(), masked.end()), names);
    for (const auto& c : cases) {
        EXPECT_EQ(valueOf(output, c.tag), c.masked) << c.tag.toString();
    }
    EXPECT_EQ(p.leaks.findIn(output), std::nullopt);
}

// The common words are data, built in whole; a line that is no word is
// not taken, and the built-in list has none.
TEST(CommonWords, TheBuiltInListIsReadWhole) {
    const CommonWords& words = CommonWords::builtIn();
    EXPECT_EQ(words.size(), 170u);
    EXPECT_EQ(words.rejected(), 0u);
    for (const char* word : {"hand", "knee", "may", "june", "white", "grey", "long", "short"}) {
        EXPECT_TRUE(words.contains(word)) << word;
    }
    EXPECT_FALSE(words.contains("quixote"));
    const CommonWords read("# a comment\n\nhand\nNot One\nmay\r\nx-ray\n");
    EXPECT_EQ(read.size(), 2u);
    EXPECT_EQ(read.rejected(), 2u);
    EXPECT_TRUE(read.contains("may"));
}

// Values that only look like the source's identity stay as they are: a
// name part that is a clinical or everyday word stands for the name only
// beside another part or where a person is named; a coded, numeric or UID
// value is the source's only as a whole value; digits are an ID only as a
// token of their own length. What does stand for the source is found and
// masked all the same.
TEST(LeakCheck, ClinicalValuesThatOnlyLookLikeIdentityStay) {
    ProfiledPhi p({{DCM_PatientName, "Hand^May"},
                   {DCM_PatientID, "4711"},
                   {DCM_AccessionNumber, "884213"},
                   {DCM_StudyID, "113883"},
                   {DCM_OperatorsName, "Tse^Iso^Long"},
                   {DCM_PerformingPhysicianName, "White^Grey"}});
    p.profile();
    ASSERT_EQ(p.leaks.findIn(p.d), std::nullopt);

    const struct {
        DcmTagKey tag;
        const char* text;
        bool found;
    } cases[] = {
        // A family name that is a body part, a given name that is a month.
        {DCM_BodyPartExamined, "HAND", false},
        {DCM_ReceiveCoilName, "HAND COIL", false},
        {DCM_ImageComments, "seen in May for hand pain", false},
        // Parts that are words of tissue and sequence names.
        {DCM_ImageComments, "white matter, grey matter, long TR", false},
        // A three-letter part inside a hyphenated technical word.
        {DCM_ImageComments, "T2-TSE-COR", false},
        // IDs of digits inside a code, a number, a time and a UID.
        {DCM_ProcessingFunction, "P4711", false},
        {DCM_ProcessingFunction, "4711-2", false},
        {DCM_SliceThickness, "0.884213", false},
        {DCM_AcquisitionTime, "093000.884213", false},
        {DCM_CodingSchemeUID, "2.16.840.1.113883.6.96", false},
        // A part inside a defined term.
        {DCM_SpecificCharacterSet, "ISO_IR 100", false},
        // Beside another part, after a title, in a name: the name.
        {DCM_ImageComments, "seen by May Hand", true},
        {DCM_ImageComments, "HAND, MAY", true},
        {DCM_ImageComments, "Dr. Long", true},
        {DCM_ImageComments, "patient Hand", true},
        {DCM_ConsultingPhysicianName, "Hand^Anne", true},
        {DCM_BodyPartExamined, "HAND MAY", true},
        {DCM_ImageComments, "TSE report", true},
        // Digits as a token of their own.
        {DCM_ImageComments, "ref 4711.", true},
        {DCM_ImageComments, "acc 884213", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.tag.toString().c_str());
        DcmDataset output = p.with(c.tag, c.text);
        EXPECT_EQ(p.leaks.findIn(output).has_value(), c.found);
        EXPECT_EQ(p.leaks.mask(output, p.uids).empty(), !c.found);
        if (!c.found) {
            EXPECT_EQ(valueOf(output, c.tag), std::string(c.text));
        }
        EXPECT_EQ(p.leaks.findIn(output), std::nullopt);
    }
}

// A mask takes the place of characters, not of bytes: a name in UTF-8 text
// gives way to one 'X' a character, and the value keeps its VR's limits.
TEST(LeakCheck, MasksOneXForEachCharacter) {
    ProfiledPhi p({{DCM_SpecificCharacterSet, "ISO_IR 192"},
                   {DCM_PatientName, "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E"},
                   {DCM_OperatorsName, "M\xC3\xBCller^J\xC3\xBCrgen"}});
    p.profile();
    const struct {
        DcmTagKey tag;
        const char* value;
        const char* masked;
    } cases[] = {
        // 山田 太郎 in a Short String: five characters, thirteen bytes.
        {DCM_ReceiveCoilName, "\xE5\xB1\xB1\xE7\x94\xB0 \xE5\xA4\xAA\xE9\x83\x8E", "XX XX"},
        {DCM_ImageComments, "by J\xC3\xBCrgen M\xC3\xBCller", "by XXXXXX XXXXXX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.masked);
        DcmDataset output = p.with(c.tag, c.value);
        EXPECT_FALSE(p.leaks.mask(output, p.uids).empty());
        EXPECT_EQ(valueOf(output, c.tag), std::string(c.masked));
    }
}

// Name parts in the forms people write them: each half of a double name,
// a name with or without its apostrophe, a part of two letters beside
// another part.
TEST(LeakCheck, FindsNamePartsInTheirWrittenForms) {
    ProfiledPhi p({{DCM_PatientName, "O'Brien^Anna-Lena"}, {DCM_OperatorsName, "Li^Wei"}});
    p.profile();
    ASSERT_EQ(p.leaks.findIn(p.d), std::nullopt);
    const Written cases[] = {
        {"Lena was seen", true}, {"called Anna by staff", true},
        {"Mrs OBrien", true},    {"Mrs O Brien", true},
        {"Brien", true},         {"operator Wei Li", true},
        {"Dr Li", true},         {"LI", false},
        {"LI-RADS 4", false},
    };
    p.expectFoundThenMasked(cases);
}

// The birth date is found in every usual written form, and only the birth
// date: a date a year or a day away is none.
TEST(LeakCheck, FindsTheBirthDateInEveryWrittenForm) {
    ProfiledPhi p({{DCM_SpecificCharacterSet, "ISO_IR 192"}, {DCM_PatientBirthDate, "19680421"}});
    p.profile();
    const Written cases[] = {
        {"seen 1968-04-21T10:30", true},
        {"born April 21, 1968", true},
        {"born Apr 21, 1968", true},
        {"born April 21st, 1968", true},
        {"DOB 21-APR-1968", true},
        {"DOB 21.04.68", true},
        {"DOB 4/21/68", true},
        {"21. April 1968", true},
        {"ne le 21 avril 1968", true},
        {"\xE7\x94\x9F\xE5\xB9\xB4\xE6\x9C\x88\xE6\x97\xA5 1968\xE5\xB9\xB4"
         "4\xE6\x9C\x88"
         "21\xE6\x97\xA5",
         true},
        {"1968\xEB\x85\x84 4\xEC\x9B\x94 21\xEC\x9D\xBC", true},
        // In the month words of the Cyrillic and Greek sets: "21 апреля 1968",
        // "21 απριλίου 1968"; a day later, not.
        {"\x32\x31 \xD0\xB0\xD0\xBF\xD1\x80\xD0\xB5\xD0\xBB\xD1\x8F 1968", true},
        {"21 \xCE\xB1\xCF\x80\xCF\x81\xCE\xB9\xCE\xBB\xCE\xAF\xCE\xBF\xCF\x85 1968", true},
        {"22 \xD0\xB0\xD0\xBF\xD1\x80\xD0\xB5\xD0\xBB\xD1\x8F 1968", false},
        {"DOB 21.04.69", false},
        {"born April 21, 1969", false},
        {"born April 22, 1968", false},
        {"21-APR-1986", false},
    };
    p.expectFoundThenMasked(cases);
}

// With the intervals kept, a date of the source left in text would give
// the shift away: it is moved back by the same days, written as it was.
TEST(LeakCheck, WithIntervalsKeptMovesTheSourcesDatesInTextBackInTheirOwnForm) {
    ProfiledPhi p({{DCM_SpecificCharacterSet, "ISO_IR 192"},
                   {DCM_PatientBirthDate, "19680421"},
                   {DCM_StudyDate, "20210304"}});
    p.leaks.keepIntervals(100);
    p.profile();
    const struct {
        const char* text;
        const char* moved;
    } cases[] = {
        // 100 days before 4 March 2021 and 21 April 1968 (a leap year).
        {"seen 2021-03-04T10:30", "seen 2020-11-24T10:30"},
        {"seen 20210304", "seen 20201124"},
        {"born April 21, 1968", "born January 12, 1968"},
        {"DOB 21-APR-1968", "DOB 12-JAN-1968"},
        {"DOB 21.04.68 and 4.3.2021", "DOB 12.01.68 and 24.11.2020"},
        {"born 21st Apr 1968", "born 12th Jan 1968"},
        {"1968\xE5\xB9\xB4"
         "4\xE6\x9C\x88"
         "21\xE6\x97\xA5",
         "1968\xE5\xB9\xB4"
         "1\xE6\x9C\x88"
         "12\xE6\x97\xA5"},
        // Another date stays as it is.
        {"prior 2019-05-01", "prior 2019-05-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DcmDataset output = p.with(DCM_ImageComments, c.text);
        p.leaks.mask(output, p.uids);
        EXPECT_EQ(valueOf(output, DCM_ImageComments), std::string(c.moved));
        EXPECT_EQ(p.leaks.findIn(output), std::nullopt);
    }
    // Moved back, "April" would become "January" and the Short String pass
    // its 16 characters: the date is masked instead.
    DcmDataset output = p.with(DCM_ReceiveCoilName, "b. April 21 1968");
    p.leaks.mask(output, p.uids);
    const std::string value = valueOf(output, DCM_ReceiveCoilName);
    EXPECT_LE(value.size(), 16u) << value;
    EXPECT_EQ(value.find("1968"), std::string::npos) << value;
    EXPECT_EQ(value.find("January"), std::string::npos) << value;
    EXPECT_EQ(p.leaks.findIn(output), std::nullopt);
}

// As many items in one sequence as a file may hold, each with a UID of its
// own: the leak check notes them all, the profile gives each item its new
// UID in its place, and the search of the result goes through every item.

// Values are read as the characters their Specific Character Set says, ISO
// 2022 with its escape sequences included, and masked character by
// character in that set, the escapes left as they are: each row is a value
// written in the set of its data set (or of its own item), and how the
// leak check leaves it.
TEST(LeakCheck, ReadsAndMasksValuesInTheirCharacterSet) {
    // Yamada^Tarou=山田^太郎=やまだ^たろう in JIS X 0208, each component
    // starting in ASCII again: the bytes of ま are 0x24 0x5E, a '^'.
    const std::string japanese =
        "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B="
        "\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B";
    // Kim^Hee-Jung=김^희중 in KS X 1001.
    const std::string korean = "Kim^Hee-Jung=\x1b$)C\xb1\xe8^\x1b$)C\xc8\xf1\xc1\xdf";
    const struct {
        const char* what;
        const char* charset;  // of the data set
        std::string name;     // Patient's Name of the source
        DcmTagKey tag;
        std::string value;        // written in the output
        const char* itemCharset;  // the value stands in an item with this set
        const char* masked;       // nullptr: the value stays
    } cases[] = {
        {"a Latin name right after an escape sequence", "\\ISO 2022 IR 87", japanese,
         DCM_StudyDescription, "\x1b$B8!::\x1b(BYAMADA", nullptr, "\x1b$B8!::\x1b(BXXXXXX"},
        {"a Japanese name written together inside a sentence", "\\ISO 2022 IR 87", japanese,
         DCM_ImageComments, "\x1b$B45<T;3EDB@O:MM\x1b(B", nullptr, "\x1b$B45<T#X#X#X#XMM\x1b(B"},
        {"a kana name holding ma", "\\ISO 2022 IR 87", japanese, DCM_ImageComments,
         "\x1b$B$d$^$@\x1b(B san", nullptr, "\x1b$B#X#X#X\x1b(B san"},
        {"JIS bytes that read as a Latin name are other characters", "\\ISO 2022 IR 87", japanese,
         DCM_ImageComments, "\x1b$B!Tarou!!\x1b(B", nullptr, nullptr},
        {"a Korean name written together", "\\ISO 2022 IR 149", korean, DCM_ImageComments,
         "\x1b$)C\xb1\xe8\xc8\xf1\xc1\xdf\xb4\xd4", nullptr,
         "\x1b$)C\xa3\xd8\xa3\xd8\xa3\xd8\xb4\xd4"},
        {"a UTF-8 name written together inside a sentence", "ISO_IR 192",
         "Yamada^Tarou=\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e", DCM_ImageComments,
         "\xe6\x82\xa3\xe8\x80\x85\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e\xe6\xa7\x98",
         nullptr, "\xe6\x82\xa3\xe8\x80\x85XXXX\xe6\xa7\x98"},
        {"an item's own character set", "\\ISO 2022 IR 87", japanese, DCM_ImageComments,
         "\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e", "ISO_IR 192", "XXXX"},
        // Иванов, and Иганов, a word that is not the name.
        {"a Cyrillic word that is not the name", "ISO_IR 144", "\xb8\xd2\xd0\xdd\xde\xd2^Petr",
         DCM_ImageComments, "\xb8\xd3\xd0\xdd\xde\xd2", nullptr, nullptr},
    };
    UidMapper uids(testKey());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DcmDataset source;
        source.putAndInsertString(DCM_SpecificCharacterSet, c.charset);
        source.putAndInsertString(DCM_PatientName, c.name.c_str());
        LeakCheck leaks;
        leaks.collect(source, BasicProfileTable::builtIn(), {DCM_PatientName});

        DcmDataset output;
        output.putAndInsertString(DCM_SpecificCharacterSet, c.charset);
        DcmItem* holder = &output;
        if (c.itemCharset) {
            ASSERT_TRUE(
                output.findOrCreateSequenceItem(DCM_ReferencedImageSequence, holder, -2).good());
            holder->putAndInsertString(DCM_SpecificCharacterSet, c.itemCharset);
        }
        holder->putAndInsertString(c.tag, c.value.c_str());
        EXPECT_EQ(leaks.findIn(output).has_value(), c.masked != nullptr);
        const std::vector<std::string> changed = leaks.mask(output, uids);
        OFString value;
        holder->findAndGetOFStringArray(c.tag, value);
        const std::string written(value.c_str(), value.length());
        if (!c.masked) {
            EXPECT_TRUE(changed.empty());
            EXPECT_EQ(written, c.value);
            continue;
        }
        EXPECT_EQ(changed.size(), 1u);
        EXPECT_EQ(written, c.masked);
        EXPECT_EQ(leaks.findIn(output), std::nullopt);
        // Still text of its set, as a reader converts it. DCMTK built on
        // the C library's converter lacks JIS X 0208 for DICOM's term, not
        // for the escapes' own name.
        const char* set = c.itemCharset ? c.itemCharset : c.charset;
        DcmSpecificCharacterSet converter;
        OFString utf8;
        if (converter.selectCharacterSet(set).good()) {
            EXPECT_TRUE(converter.convertString(value, utf8).good());
        } else {
            ASSERT_NE(std::string(set).find("IR 87"), std::string::npos);
            OFCharacterEncoding iso2022;
            ASSERT_TRUE(iso2022.selectEncoding("ISO-2022-JP", "UTF-8").good());
            EXPECT_TRUE(iso2022.convertString(value, utf8).good());
        }
    }
}

// Whether an item's concept is of a standard scheme is told from its own
// Coding Scheme Designator, wherever that stands among the item's elements.
TEST(CodedConcepts, AnItemsSchemeIsItsOwnDesignator) {
    const struct {
        std::vector<std::pair<DcmTagKey, const char*>> elements;
        bool standard;
    } cases[] = {
        {{{DCM_CodeValue, "121071"}, {DCM_CodingSchemeDesignator, "DCM"}}, true},
        {{{DCM_CodingSchemeDesignator, "SCT"}}, true},
        {{{DCM_SpecificCharacterSet, "ISO_IR 100"},
          {DCM_CodeValue, "T-04000"},
          {DCM_CodingSchemeDesignator, "SRT "},
          {DCM_CodeMeaning, "Breast"},
          {DCM_PatientName, "Doe^Jane"}},
         true},
        {{{DCM_CodeValue, "4711"}, {DCM_CodingSchemeDesignator, "99LOCAL"}}, false},
        {{{DCM_CodeValue, "121071"}, {DCM_CodingSchemeDesignator, ""}}, false},
        // The designator's neighbours are no designator.
        {{{DCM_CodingSchemeVersion, "DCM"}, {DCM_CodeMeaning, "DCM"}}, false},
        {{{DCM_CodeValue, "DCM"}, {DCM_PatientName, "DCM"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        DcmItem item;
        for (const auto& [tag, value] : c.elements) item.putAndInsertString(tag, value);
        EXPECT_EQ(deid::holdsStandardCode(item), c.standard)
            << (c.elements.empty() ? "(empty)" : c.elements.back().second);
    }
}

}  // namespace
