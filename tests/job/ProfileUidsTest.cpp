// With the profile, every UID but the well-known ones gets its new UID,
// wherever it stands and whether the table lists its attribute or not: the
// same original the same new one in every file, another under another key.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "JobTestSupport.h"
#include "KeyFile.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"
#include "UidMapper.h"
#include "WellKnownUids.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Sources are built in memory, saved to a run's input folder, put through the job, and the outputs
// are read back and compared. The first test writes one table of cases into a single image and
// computes the expected values with a UidMapper made from the key that run used; the second
// repeats a two-file run under two keys. A run has to be used in order: add the files, run them
// all, then fetch outputs, since the key is loaded only once the run has succeeded. The remaining
// tests call the UID checks, the mapper and the coding scheme table directly, without a run.
const DcmTagKey TopLevel(0, 0);

// One UID attribute of a source: where it stands, its values, and for each
// whether it is well-known and stays.
struct UidCase {
    const char* what;
    DcmTagKey sequence;  // TopLevel, or a sequence with an item of its own
    DcmTagKey tag;
    std::vector<std::pair<std::string, bool>> values;
    // The element is turned into UN after its value is set; the test still expects it to come out
    // as UI.
    bool storedAsUn = false;
    // Null leaves the designator out of the item.
    const char* designator = nullptr;  // the item's Coding Scheme Designator
};

// All rows go into one dataset, so two rows at the top level must not share a tag, or the later
// would replace the earlier. Rows that share a sequence each get an item of their own, in the
// order of this table, and the check relies on that order to find them again.
const UidCase uidCases[] = {
    {"an attribute the table does not list",
     TopLevel,
     DCM_RadiopharmaceuticalAdministrationEventUID,
     {{"1.2.826.0.1.3680043.2.1125.31.1", false}}},
    {"an attribute the table does not list, inside a sequence",
     DCM_RadiopharmaceuticalInformationSequence,
     DCM_RadiopharmaceuticalAdministrationEventUID,
     {{"1.2.826.0.1.3680043.2.1125.31.2", false}}},
    {"another one inside a sequence",
     DCM_RadiopharmaceuticalInformationSequence,
     DCM_TargetFrameOfReferenceUID,
     {{"1.2.826.0.1.3680043.2.1125.31.3", false}}},
    {"an unlisted attribute stored as UN",
     TopLevel,
     DCM_SOPInstanceUIDOfConcatenationSource,
     {{"1.2.826.0.1.3680043.2.1125.31.4", false}},
     true},
    {"a multi-valued attribute, a class UID beside an instance's",
     DCM_ImageSetSelectorSequence,
     DCM_SelectorUIValue,
     {{UID_CTImageStorage, true}, {"1.2.826.0.1.3680043.2.1125.31.5", false}}},
    {"an instance UID wrongly issued under the standard's root",
     TopLevel,
     DCM_VolumeFrameOfReferenceUID,
     {{"1.2.840.10008.20230405.1234567.8", false}}},
    {"a SOP class in a reference",
     DCM_ReferencedImageSequence,
     DCM_ReferencedSOPClassUID,
     {{UID_CTImageStorage, true}}},
    {"transfer syntaxes, one newer than DCMTK's table",
     TopLevel,
     DCM_AvailableTransferSyntaxUID,
     {{UID_JPEGProcess1TransferSyntax, true},
      {UID_LittleEndianExplicitTransferSyntax, true},
      {"1.2.840.10008.1.2.4.201", true}}},
    {"SNOMED's coding scheme UID",
     DCM_CodingSchemeIdentificationSequence,
     DCM_CodingSchemeUID,
     {{"2.16.840.1.113883.6.96", true}},
     false,
     "SCT"},
    {"LOINC's coding scheme UID",
     DCM_CodingSchemeIdentificationSequence,
     DCM_CodingSchemeUID,
     {{"2.16.840.1.113883.6.1", true}},
     false,
     "LN"},
    {"DICOM's own coding scheme UID",
     DCM_CodingSchemeIdentificationSequence,
     DCM_CodingSchemeUID,
     {{"1.2.840.10008.2.16.4", true}},
     false,
     "DCM"},
    {"a well-known frame of reference where the table lists a new UID",
     TopLevel,
     DCM_FrameOfReferenceUID,
     {{UID_TalairachBrainAtlasFrameOfReference, true}}},
};

// Joins with the backslash that separates values in DICOM: 1.2 and 1.3 become 1.2\1.3, and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += (text.empty() ? "" : "\\") + value;
    return text;
}

std::string originalOf(const UidCase& c) {
    std::vector<std::string> values;
    for (const auto& [uid, kept] : c.values) values.push_back(uid);
    return joined(values);
}

// A minimal image of one patient, told apart by its instance number.
DcmFileFormat source(const char* instanceUid, const char* instanceNumber) {
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, instanceUid);
    d.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.30.1");
    d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.30.2");
    d.putAndInsertString(DCM_PatientName, "Quixote^Alonso");
    d.putAndInsertString(DCM_PatientID, "LM-884213");
    // The output is found again by this number, so sources of one run need different ones.
    d.putAndInsertString(DCM_InstanceNumber, instanceNumber);
    return file;
}

// A run with the profile on over the files given, in a folder of its own.
struct UidRun : ProfileFolderRun {
    // Empty until runAll has loaded it.
    std::vector<unsigned char> key;

    // An ASSERT can only stand in a function returning void, and its failure leaves this helper
    // alone: the calling test goes on.
    void add(const std::string& name, DcmFileFormat& file) {
        ASSERT_TRUE(file.saveFile((dir / "in" / name).c_str(), EXS_LittleEndianExplicit).good());
    }
    void runAll(std::size_t files) {
        run();
        ASSERT_EQ(reportsOf(FileSucceeded).size(), files)
            << ::testing::PrintToString(textsOf(ReportError));
        // Read after the run, so that a UidMapper made from it gives the same new UIDs as the run
        // wrote.
        ASSERT_TRUE(loadOrCreateUidKey(parameters.uidKeyFile, key).good());
    }
    // The output of the source with this instance number.
    void output(const char* instanceNumber, DcmFileFormat& file) {
        // Searches by content, since neither the output's name nor its subfolder is assumed. Each
        // candidate is loaded into the caller's object, which holds the match when the loop
        // returns.
        for (const auto& entry : fs::recursive_directory_iterator(dir / "out")) {
            if (!entry.is_regular_file() || entry.path().extension() != ".dcm") continue;
            ASSERT_TRUE(file.loadFile(entry.path().c_str()).good());
            OFString number;
            file.getDataset()->findAndGetOFString(DCM_InstanceNumber, number);
            if (number == instanceNumber) return;
        }
        FAIL() << "no output of instance " << instanceNumber;
    }
};

// Returns all values joined by backslashes, as joined() builds them. A missing attribute gives an
// empty string, because the status is not looked at.
std::string valueOf(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

TEST(ProfileUids, EveryUidButTheWellKnownOnesGetsItsNewUidWhereverItStands) {
    UidRun run;
    DcmFileFormat file = source("1.2.826.0.1.3680043.2.1125.30.3", "1");
    DcmDataset& d = *file.getDataset();
    std::vector<DcmItem*> where;
    for (const UidCase& c : uidCases) {
        DcmItem* item = &d;
        if (c.sequence != TopLevel) {
            // Item number -2 appends a new item, so rows with the same sequence do not overwrite
            // each other's.
            ASSERT_TRUE(d.findOrCreateSequenceItem(c.sequence, item, -2).good()) << c.what;
        }
        ASSERT_TRUE(item->putAndInsertString(c.tag, originalOf(c).c_str()).good()) << c.what;
        if (c.designator) item->putAndInsertString(DCM_CodingSchemeDesignator, c.designator);
        // Has to follow the insertion, as it works on the element that is already in the item.
        if (c.storedAsUn) storeAsUn(*item, c.tag);
        where.push_back(item);
    }
    run.add("a.dcm", file);
    run.runAll(1);

    DcmFileFormat written;
    run.output("1", written);
    UidMapper mapper(run.key);
    std::map<Uint32, long> itemOf;  // the next item of each sequence
    for (const UidCase& c : uidCases) {
        DcmItem* item = written.getDataset();
        if (c.sequence != TopLevel) {
            // Group in the upper 16 bits, element in the lower: (0054,0016) becomes 0x00540016.
            const Uint32 key = (Uint32{c.sequence.getGroup()} << 16) | c.sequence.getElement();
            // A sequence seen for the first time starts at item 0, and the count moves on with
            // each row: the three coding scheme rows read items 0, 1 and 2. A dropped or reordered
            // item would therefore show up as a mismatch.
            ASSERT_TRUE(written.getDataset()
                            ->findAndGetSequenceItem(c.sequence, item, itemOf[key]++)
                            .good())
                << c.what;
        }
        std::vector<std::string> expected;
        // Values are judged one by one and keep their places: in the multi-valued row the class
        // UID stays first and the mapped instance UID follows it.
        for (const auto& [uid, kept] : c.values) expected.push_back(kept ? uid : mapper.map(uid));
        EXPECT_EQ(valueOf(*item, c.tag), joined(expected)) << c.what;
        DcmElement* element = nullptr;
        // The value comparison above does not see the VR, so it is checked apart; this matters for
        // the row that went in as UN.
        ASSERT_TRUE(item->findAndGetElement(c.tag, element).good()) << c.what;
        EXPECT_EQ(element->ident(), EVR_UI) << c.what;
    }
}

TEST(ProfileUids, TheSameOriginalGetsTheSameNewUidInEveryFileAndAnotherUnderAnotherKey) {
    const char* event = "1.2.826.0.1.3680043.2.1125.32.1";
    const char* second = "1.2.826.0.1.3680043.2.1125.32.2";
    std::vector<std::string> firstRun;
    // Each round makes a new run with its own folder and key. The first round's new UIDs are kept
    // for the second to compare against.
    for (int round = 0; round < 2; ++round) {
        UidRun run;
        // The first refers to the second as its multi-frame source, by a UID
        // the table does not list; both hold one administration event, at
        // the top level and inside a sequence.
        DcmFileFormat a = source("1.2.826.0.1.3680043.2.1125.32.3", "1");
        a.getDataset()->putAndInsertString(DCM_MultiFrameSourceSOPInstanceUID, second);
        a.getDataset()->putAndInsertString(DCM_RadiopharmaceuticalAdministrationEventUID, event);
        DcmFileFormat b = source(second, "2");
        DcmItem* item = nullptr;
        ASSERT_TRUE(
            b.getDataset()
                ->findOrCreateSequenceItem(DCM_RadiopharmaceuticalInformationSequence, item, -2)
                .good());
        item->putAndInsertString(DCM_RadiopharmaceuticalAdministrationEventUID, event);
        run.add("a.dcm", a);
        run.add("b.dcm", b);
        run.runAll(2);

        DcmFileFormat writtenA;
        DcmFileFormat writtenB;
        run.output("1", writtenA);
        run.output("2", writtenB);
        // From here to the end of the loop body this variable hides the function source(), so the
        // files have to be built above it.
        const std::string source =
            valueOf(*writtenA.getDataset(), DCM_MultiFrameSourceSOPInstanceUID);
        const std::string eventA =
            valueOf(*writtenA.getDataset(), DCM_RadiopharmaceuticalAdministrationEventUID);
        DcmItem* nested = nullptr;
        ASSERT_TRUE(writtenB.getDataset()
                        ->findAndGetSequenceItem(DCM_RadiopharmaceuticalInformationSequence, nested)
                        .good());
        // The reference in the first file must still lead to the second file's own new SOP
        // Instance UID. Equality would also hold if both had been left unchanged, which the next
        // check rules out.
        EXPECT_EQ(source, valueOf(*writtenB.getDataset(), DCM_SOPInstanceUID));
        EXPECT_NE(source, second);
        EXPECT_EQ(eventA, valueOf(*nested, DCM_RadiopharmaceuticalAdministrationEventUID));
        EXPECT_NE(eventA, event);
        if (round == 0) {
            firstRun = {source, eventA};
        } else {  // a new key
            EXPECT_NE(source, firstRun.at(0));
            EXPECT_NE(eventA, firstRun.at(1));
        }
    }
}

TEST(ProfileUids, WellKnownUidsAreTheRegistrysAndTheCodingSchemesAlone) {
    // Standing under a known root is not enough: CT Image Storage is well-known, but the same UID
    // with .20230405 appended is not, and neither is a child of SNOMED's UID.
    const struct {
        const char* uid;
        bool wellKnown;
    } cases[] = {
        {UID_CTImageStorage, true},
        {"1.2.840.10008.1.2.1 ", true},              // padded
        {"1.2.840.10008.5.1.4.1.1.77.1.5.8", true},  // the deepest of the registry
        {"1.2.840.10008.6.1.1506", true},            // a context group
        {"2.16.840.1.113883.6.3", true},             // ICD-10, a coding scheme
        // a vendor's, in DCMTK's table
        {UID_PrivateGE_LEI_WithBigEndianPixelDataTransferSyntax, true},
        {"1.2.840.10008.5.1.4.1.1.2.20230405", false},  // a date under the root
        {"1.2.840.10008.05.1", false},                  // no UID: a leading zero
        {"1.2.840.10008.", false},
        {"2.16.840.1.113883.6.96.1", false},  // below a coding scheme
        {"1.2.826.0.1.3680043.2.1125.31.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(deid::isWellKnownUid(c.uid), c.wellKnown) << c.uid;
    // Each value of a multi-valued one on its own.
    UidMapper mapper(testKey());
    // The class UID passes through unchanged, while the other value loses its trailing space
    // before it is mapped, so it equals the mapping of the bare 1.2.3.4.
    EXPECT_EQ(mapper.mapEach(std::string(UID_CTImageStorage) + "\\1.2.3.4 "),
              std::string(UID_CTImageStorage) + "\\" + mapper.map("1.2.3.4"));
    // One unknown value is enough for false, and an empty string is false too, since it holds no
    // well-known UID at all.
    EXPECT_TRUE(deid::holdsWellKnownUidsOnly("2.16.840.1.113883.6.1\\1.2.840.10008.1.2"));
    EXPECT_FALSE(deid::holdsWellKnownUidsOnly("2.16.840.1.113883.6.1\\1.2.3.4"));
    EXPECT_FALSE(deid::holdsWellKnownUidsOnly(""));
}

#ifdef DCMTK_UID_HEADER
// The check skips DCMTK's table for a UID outside the registry but for the
// two private ones it holds: each UID that DCMTK names must stay known.
TEST(ProfileUids, EveryUidInDcmtksTableStaysWellKnown) {
    std::ifstream header(DCMTK_UID_HEADER);
    ASSERT_TRUE(header) << DCMTK_UID_HEADER;
    // Captures the quoted value of a UID_ define, if it consists of digits and dots only; a define
    // that names another macro does not match.
    const std::regex define(R"re(^#define\s+UID_\w+\s+"([0-9.]+)")re");
    std::size_t named = 0;
    for (std::string line; std::getline(header, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, define)) continue;
        const std::string uid = match[1];
        // The header may define UIDs that the lookup table does not name; those are passed over.
        if (!dcmFindNameOfUID(uid.c_str(), nullptr)) continue;
        ++named;
        EXPECT_TRUE(deid::isWellKnownUid(uid)) << uid;
    }
    // Keeps the test from passing on nothing, should the pattern no longer match the header's
    // lines.
    EXPECT_GT(named, 400u);
}
#endif

TEST(ProfileUids, TheCodingSchemeTableLoadsWhole) {
    const deid::CodingSchemeUids& table = deid::CodingSchemeUids::builtIn();
    // The exact count has to be changed along with the built-in table; no rejected rows means that
    // each of its rows was parsed.
    EXPECT_EQ(table.rows(), 56u);
    EXPECT_EQ(table.rejected(), 0u);
    // The comment and the heading count neither as rows nor as rejected. SCT is the one good row;
    // BARI has an empty UID, X has a letter in its UID and LN has no second column, which makes
    // three rejected.
    const deid::CodingSchemeUids read(
        "# a comment\ndesignator\tuid\nSCT\t2.16.840.1.113883.6.96\n"
        "BARI\t\nX\t1.2.x\nLN\n");
    EXPECT_EQ(read.rows(), 1u);
    EXPECT_EQ(read.rejected(), 3u);
    EXPECT_TRUE(read.contains("2.16.840.1.113883.6.96"));
}

}  // namespace
