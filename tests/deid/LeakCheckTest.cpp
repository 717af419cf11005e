// The leak check: what it notes in a source, and what it finds in an output.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "BasicProfile.h"
#include "LeakCheck.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(LeakCheck, FindsAPlantedNameAsAWholeWordInAnyCase) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    ASSERT_EQ(leaks.findIn(d), std::nullopt);

    // Body Part Examined is not in the table: a name written there is found.
    d.putAndInsertString(DCM_BodyPartExamined, "QUIXOTE");
    const auto hit = leaks.findIn(d);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NE(hit->find("BodyPartExamined"), std::string::npos) << *hit;
    // A part of a longer word is no hit; an original UID is, inside a list.
    d.putAndInsertString(DCM_BodyPartExamined, "QUIXOTESQUE");
    EXPECT_EQ(leaks.findIn(d), std::nullopt);
    d.putAndInsertString(DCM_ImageComments, ("see " + phi.seriesUid + " too").c_str());
    EXPECT_TRUE(leaks.findIn(d).has_value());
    // A value the output holds by right is not searched for.
    leaks.allow(phi.seriesUid);
    EXPECT_EQ(leaks.findIn(d), std::nullopt);
}

// Real files repeat vendor values of their private blocks, and clinical text
// of their descriptions, in attributes that rightly stay: neither is a leak.

TEST(LeakCheck, VendorValuesAndClinicalTextKeptElsewhereAreNoLeak) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    auto* model = new DcmLongString(DcmTag(0x0029, 0x1011, DcmVR(EVR_LO)));
    model->putString("LightSpeed Ultra");
    d.insert(model, OFTrue);
    auto* tilt = new DcmDecimalString(DcmTag(0x0029, 0x1012, DcmVR(EVR_DS)));
    tilt->putString("0.000000");
    d.insert(tilt, OFTrue);
    d.putAndInsertString(DCM_ManufacturerModelName, "LightSpeed Ultra");
    d.putAndInsertString(DCM_GantryDetectorTilt, "0.000000");
    d.putAndInsertString(DCM_SeriesDescription, "WHOLE BODY");
    d.putAndInsertString(DCM_BodyPartExamined, "WHOLE BODY");

    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    EXPECT_EQ(leaks.findIn(d), std::nullopt);

    // Text that only a removed attribute held is searched for all the same,
    // and so is a name, wherever else the source held it.
    d.putAndInsertString(DCM_ImageType, "KNEE OF ALONSO AFTER THE WINDMILL");
    EXPECT_TRUE(leaks.findIn(d).has_value());
    d.putAndInsertString(DCM_ImageType, "ORIGINAL");
    PhiFile named;
    DcmDataset& n = *named.file.getDataset();
    n.putAndInsertString(DCM_BodyPartExamined, "QUIXOTE");
    LeakCheck nameLeaks;
    nameLeaks.collect(n, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(n);
    EXPECT_TRUE(nameLeaks.findIn(n).has_value());
}

// An output is read as people read it: without regard to accents, to the
// separators of an ID, to the order of names or to how a date is written;
// the vocabulary of the standard's coded concepts is no one's.
TEST(LeakCheck, FindsTheSourcesValuesInTheFormsPeopleWriteThem) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    d.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    d.putAndInsertString(DCM_PatientName, "Holloway^Beatrix^Al");
    d.putAndInsertString(DCM_PatientID, "ZQ-558-2107");
    d.putAndInsertString(DCM_PatientBirthDate, "19610407");
    d.putAndInsertString(DCM_OperatorsName, "\xC3\x98sterg\xC3\xA5rd^S\xC3\xB8ren");
    d.putAndInsertString(DCM_PerformingPhysicianName, "Text^Enter");
    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    ASSERT_EQ(leaks.findIn(d), std::nullopt);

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
        {"Holloway", false, "SCT"},
        {"Holloway", true, "99LOCAL"},
        // A report's value type is a term of the standard, not a name part;
        // anything else there is searched.
        {"TEXT", false, nullptr, DCM_ValueType},
        {"TEXT", true, nullptr, DCM_Modality},
        {"HOLLOWAY", true, nullptr, DCM_ValueType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.scheme ? std::string(" coded in ") + c.scheme : ""));
        DcmDataset output(d);
        if (c.scheme) {
            DcmItem* code = nullptr;
            output.findOrCreateSequenceItem(DCM_AnatomicRegionSequence, code, -2);
            code->putAndInsertString(DCM_CodeValue, "T-D0050");
            code->putAndInsertString(DCM_CodingSchemeDesignator, c.scheme);
            code->putAndInsertString(DCM_CodeMeaning, c.text);
        } else {
            output.putAndInsertString(c.tag, c.text);
        }
        EXPECT_EQ(leaks.findIn(output).has_value(), c.found);
    }
}

// What is found is masked where a mask keeps the value valid for its VR;
// elsewhere the whole value gives way to a valid one.
TEST(LeakCheck, MasksWhatItFindsOrReplacesValuesAMaskWouldBreak) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    d.putAndInsertString(DCM_PatientBirthDate, "19610407");
    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);
    const struct {
        DcmTagKey tag;
        std::string value;
        std::string masked;
    } cases[] = {
        {DCM_ImageComments, "Knee of Quixote, LM 884213", "Knee of XXXXXXX, XXXXXXXXX"},
        {DCM_BodyPartExamined, "QUIXOTE_KNEE", "XXXXXXX_KNEE"},
        {DCM_PerformingPhysicianName, "Panza^Sancho", "Anonymized"},
        {DCM_CalibrationDate, "19610407", "19000101"},
        {DCM_FrameOfReferenceUID, phi.seriesUid, uids.map(phi.seriesUid)},
    };
    DcmDataset output(d);
    std::set<std::string> names;
    for (const auto& c : cases) {
        output.putAndInsertString(c.tag, c.value.c_str());
        names.insert(std::string(DcmTag(c.tag).getTagName()) + " " + c.tag.toString().c_str());
    }
    const std::vector<std::string> masked = leaks.mask(output, uids);
    EXPECT_EQ(masked.size(), names.size());
    EXPECT_EQ(std::set<std::string>(masked.begin(), masked.end()), names);
    for (const auto& c : cases) {
        OFString value;
        output.findAndGetOFStringArray(c.tag, value);
        EXPECT_EQ(value.c_str(), c.masked) << c.tag.toString();
    }
    EXPECT_EQ(leaks.findIn(output), std::nullopt);
}

// As many items in one sequence as a file may hold, each with a UID of its
// own: the leak check notes them all, the profile gives each item its new
// UID in its place, and the search of the result goes through every item.

}  // namespace
