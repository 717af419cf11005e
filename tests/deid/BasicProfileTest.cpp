// The basic de-identification profile's table, and its treatment of a data
// set full of identifying values at every depth.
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

#include "BasicProfile.h"
#include "LeakCheck.h"
#include "ProfileTestSupport.h"
#include "StructureScan.h"
#include "TagDictionary.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(BasicProfileTable, ChoicesTakeTheFirstOfNewUidDummyEmptyRemove) {
    const BasicProfileTable& table = BasicProfileTable::builtIn();
    // Every row of the standard's table, none lost on the way in.
    EXPECT_EQ(table.rows(), 621u);
    EXPECT_EQ(table.rejected(), 0u);
    EXPECT_EQ(table.privateCodes(), ProfileCodes::X);
    using A = ProfileAction;
    const struct {
        DcmTagKey tag;
        std::optional<A> action;
    } cases[] = {
        {DCM_PatientName, A::Empty},               // Z
        {DCM_StudyDescription, A::Remove},         // X
        {DCM_AcquisitionDate, A::Empty},           // X/Z
        {DCM_SeriesDate, A::Dummy},                // X/D
        {DCM_ContentDate, A::Dummy},               // Z/D
        {DCM_InstitutionName, A::Dummy},           // X/Z/D
        {DCM_ReferencedImageSequence, A::NewUid},  // X/Z/U*
        {DCM_StudyInstanceUID, A::NewUid},         // U
        {DCM_PersonName, A::Dummy},                // D
        {DcmTagKey(0x6002, 0x4000), A::Remove},    // (60XX,4000)
        {DcmTagKey(0x5004, 0x3000), A::Remove},    // (50XX,XXXX)
        {DCM_SOPClassUID, std::nullopt},           // a standard thing: kept
        {DCM_Rows, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.toString().c_str());
        EXPECT_EQ(table.actionFor(c.tag), c.action);
    }
}

TEST(BasicProfileTable, RowsThatCannotBeReadAreCountedNotSkipped) {
    const BasicProfileTable table(
        "# a comment\n"
        "tag\tname\tbasic_profile\n"
        "(0010,0010)\tPatient's Name\tZ\n"
        "(60XX,4000)\tOverlay Comments\tX\n"
        "(0010,0020)\tPatient ID\tQ\n"  // no such code
        "(0010,003)\tBirth Date\tX\n"   // a digit short
        "(0010,0040)\tPatient's Sex\n"  // no codes
        "(0010,00G0)\tNot a tag\tX\n"
        "(GGGG,EEEE) WHERE GGGG IS ODD\tPrivate Attributes\tX\n");
    EXPECT_EQ(table.rows(), 3u);
    EXPECT_EQ(table.rejected(), 4u);
    EXPECT_EQ(table.codesFor(DCM_PatientName), ProfileCodes::Z);
    EXPECT_EQ(table.codesFor(DcmTagKey(0x6002, 0x4000)), ProfileCodes::X);
    EXPECT_EQ(table.codesFor(DCM_PatientID), std::nullopt);
    EXPECT_EQ(table.privateCodes(), ProfileCodes::X);
    // Without the column of the codes no row can be read.
    EXPECT_EQ(BasicProfileTable("tag\tname\n(0010,0010)\tPatient's Name\n").rejected(), 1u);
}

TEST(ProfileApplier, NothingIdentifyingSurvivesAndReferencesStayTogether) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {DCM_PatientName, DCM_PatientID});
    ASSERT_TRUE(leaks.findIn(d).has_value());  // the source is full of them
    // The run's rules set these two; the profile keeps their new values.
    d.putAndInsertString(DCM_PatientName, "Anonymized");
    d.putAndInsertString(DCM_PatientID, "0000001");
    UidMapper uids(testKey());
    ProfileApplier profile(BasicProfileTable::builtIn(), uids, {DCM_PatientName, DCM_PatientID});
    profile.apply(d);

    EXPECT_EQ(leaks.findIn(d), std::nullopt);
    visit(d, [](DcmElement& e) { EXPECT_FALSE(e.getTag().isPrivate()) << e.getTag().toString(); });
    OFString value;
    EXPECT_TRUE(d.findAndGetOFString(DCM_PatientName, value).good());
    EXPECT_EQ(value, "Anonymized");
    EXPECT_TRUE(d.findAndGetOFString(DCM_PatientID, value).good());
    EXPECT_EQ(value, "0000001");
    EXPECT_FALSE(d.tagExists(DCM_StudyDescription));
    EXPECT_FALSE(d.tagExists(DCM_RequestAttributesSequence));
    EXPECT_TRUE(d.findAndGetOFString(DCM_StudyTime, value).good());
    EXPECT_EQ(value, "");  // Z: kept, empty
    EXPECT_TRUE(d.findAndGetOFString(DCM_BodyPartExamined, value).good());
    EXPECT_EQ(value, "KNEE");  // not identifying: kept

    // UIDs: new, consistent with the mapper, the reference with its target.
    EXPECT_TRUE(d.findAndGetOFString(DCM_StudyInstanceUID, value).good());
    EXPECT_EQ(value.c_str(), uids.map(phi.studyUid));
    EXPECT_EQ(value.substr(0, 5), "2.25.");
    EXPECT_TRUE(d.findAndGetOFString(DCM_SOPClassUID, value).good());
    EXPECT_EQ(value, UID_CTImageStorage);
    DcmItem* image = nullptr;
    ASSERT_TRUE(d.findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
    EXPECT_TRUE(image->findAndGetOFString(DCM_ReferencedSOPInstanceUID, value).good());
    EXPECT_EQ(value.c_str(), uids.map(phi.referencedUid));

    // Marked, and the pixels untouched.
    EXPECT_TRUE(d.findAndGetOFString(DCM_PatientIdentityRemoved, value).good());
    EXPECT_EQ(value, "YES");
    DcmItem* method = nullptr;
    ASSERT_TRUE(d.findAndGetSequenceItem(DCM_DeidentificationMethodCodeSequence, method).good());
    EXPECT_TRUE(method->findAndGetOFString(DCM_CodeValue, value).good());
    EXPECT_EQ(value, "113100");
    const Uint8* pixels = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(d.findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), count), phi.pixels);

    const ProfileCounts& counts = profile.counts();
    EXPECT_EQ(counts.privateRemoved, 2);
    EXPECT_GE(counts.removed, 4);
    EXPECT_GE(counts.uids, 4);
}

TEST(ProfileApplier, AttributesStoredAsUnAreTreatedAsTheirDictionaryVrAndUnknownOnesRemoved) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    const std::vector<std::string> failed = {"1.2.826.0.1.3680043.2.1125.7.1",
                                             "1.2.826.0.1.3680043.2.1125.7.22"};
    d.putAndInsertString(DCM_FailedSOPInstanceUIDList, (failed[0] + "\\" + failed[1]).c_str());
    for (const DcmTagKey& tag : {DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_StudyInstanceUID,
                                 DCM_FailedSOPInstanceUIDList, DCM_ReferencedImageSequence}) {
        storeAsUn(d, tag);
    }
    // Sequences stored as UN that cannot be read: an item longer than its
    // value, and items nested deeper than a file may nest them.
    const std::string broken(
        "\xFE\xFF\x00\xE0\x10\x00\x00\x00"
        "ABCD",
        12);
    auto* garbled = new DcmOtherByteOtherWord(DcmTag(DCM_ReferencedSeriesSequence, EVR_UN));
    garbled->putUint8Array(reinterpret_cast<const Uint8*>(broken.data()), broken.size());
    d.insert(garbled);
    DcmDataset nested;
    DcmItem* level = &nested;
    for (int depth = 0; depth <= MaxNestingDepth; ++depth) {
        ASSERT_TRUE(level->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, level).good());
    }
    storeAsUn(nested, DCM_ReferencedInstanceSequence);
    d.insert(nested.remove(DCM_ReferencedInstanceSequence));
    // A public attribute no dictionary knows, holding the patient's name.
    const DcmTagKey unknown(0x0888, 0x0010);
    ASSERT_FALSE(isKnownTag(unknown));
    auto* name = new DcmLongString(DcmTag(unknown, EVR_LO));
    name->putString("Quixote^Alonso^Quijano");
    d.insert(name);
    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {});

    UidMapper uids(testKey());
    ProfileApplier profile(BasicProfileTable::builtIn(), uids, {});
    profile.apply(d);

    // One new UID for each value, the same one the mapper gives anywhere.
    const struct {
        DcmTagKey tag;
        std::vector<std::string> values;
    } cases[] = {
        {DCM_SOPClassUID, {UID_CTImageStorage}},  // kept as it is
        {DCM_SOPInstanceUID, {uids.map(phi.instanceUid)}},
        {DCM_StudyInstanceUID, {uids.map(phi.studyUid)}},
        {DCM_FailedSOPInstanceUIDList, {uids.map(failed[0]), uids.map(failed[1])}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.toString().c_str());
        DcmElement* element = nullptr;
        ASSERT_TRUE(d.findAndGetElement(c.tag, element).good());
        EXPECT_EQ(element->ident(), EVR_UI);
        ASSERT_EQ(element->getVM(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            OFString value;
            EXPECT_TRUE(element->getOFString(value, static_cast<unsigned long>(i)).good());
            EXPECT_EQ(value.c_str(), c.values[i]);
        }
    }
    // The sequence parsed and walked: its reference has its new UID.
    DcmItem* image = nullptr;
    ASSERT_TRUE(d.findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
    OFString value;
    EXPECT_TRUE(image->findAndGetOFString(DCM_ReferencedSOPInstanceUID, value).good());
    EXPECT_EQ(value.c_str(), uids.map(phi.referencedUid));
    EXPECT_TRUE(image->findAndGetOFString(DCM_ReferencedSOPClassUID, value).good());
    EXPECT_EQ(value, UID_CTImageStorage);
    // What cannot be read, and what nobody knows, is gone.
    EXPECT_FALSE(d.tagExists(DCM_ReferencedSeriesSequence));
    EXPECT_FALSE(d.tagExists(DCM_ReferencedInstanceSequence));
    EXPECT_FALSE(d.tagExists(unknown));
    visit(d, [](DcmElement& e) { EXPECT_NE(e.ident(), EVR_UN) << e.getTag().toString(); });
    EXPECT_EQ(leaks.findIn(d), std::nullopt);
    EXPECT_EQ(profile.counts().privateRemoved, 2);
}

// What a choice of the table makes of an object: required attributes
// present, references at any depth kept with new UIDs, identification
// sequences holding only dummies and the standard's codes, an overlay gone
// whole, and a structured report's content tree kept with its values treated.
TEST(ProfileApplier, ChoicesKeepObjectsValidAndLinked) {
    DcmDataset d;
    d.putAndInsertString(DCM_SOPClassUID, UID_GrayscaleSoftcopyPresentationStateStorage);
    d.putAndInsertString(DCM_PatientName, "Quixote^Alonso");
    d.putAndInsertString(DCM_ContentTime, "101112");        // Z/D, Type 1
    d.putAndInsertString(DCM_DeviceSerialNumber, "SN-77");  // X/Z/D
    const std::string imageUid = "1.2.826.0.1.3680043.2.1125.9.1";
    // A presentation state's reference to its image, two levels down.
    DcmItem* series = nullptr;
    d.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, series, -2);
    DcmItem* image = nullptr;
    series->findOrCreateSequenceItem(DCM_ReferencedImageSequence, image, -2);
    image->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
    image->putAndInsertString(DCM_ReferencedSOPInstanceUID, imageUid.c_str());
    // A staff member's local code, and a standard code beside it.
    DcmItem* operatorItem = nullptr;
    d.findOrCreateSequenceItem(DCM_OperatorIdentificationSequence, operatorItem, -2);
    operatorItem->putAndInsertString(DCM_InstitutionName, "Hospital of La Mancha");
    DcmItem* person = addCode(*operatorItem, DCM_PersonIdentificationCodeSequence, "STAFF4471",
                              "99MANCHA", "Panza Sancho");
    DcmItem* role =
        addCode(*operatorItem, DCM_PurposeOfReferenceCodeSequence, "121311", "DCM", "Localizer");
    // An overlay: its data goes, so all of it goes.
    d.putAndInsertUint16(DcmTagKey(0x6000, 0x0010), 8);
    d.putAndInsertUint16(DcmTagKey(0x6000, 0x0011), 8);
    d.putAndInsertString(DcmTagKey(0x6000, 0x0040), "G");
    d.putAndInsertUint16Array(DcmTagKey(0x6000, 0x3000), std::vector<Uint16>(4, 0xFFFF).data(), 4);
    // A report's content: a conceptName, its text, an observer, a date.
    DcmItem* content = nullptr;
    d.findOrCreateSequenceItem(DCM_ContentSequence, content, -2);
    content->putAndInsertString(DCM_ValueType, "TEXT");
    content->putAndInsertString(DCM_TextValue, "No fracture seen.");
    DcmItem* conceptName =
        addCode(*content, DCM_ConceptNameCodeSequence, "121071", "DCM", "Finding");
    DcmItem* observer = nullptr;
    d.findOrCreateSequenceItem(DCM_ContentSequence, observer, -2);
    observer->putAndInsertString(DCM_ValueType, "PNAME");
    observer->putAndInsertString(DCM_PersonName, "Panza^Sancho");
    observer->putAndInsertString(DCM_Date, "16050101");

    UidMapper uids(testKey());
    ProfileApplier(BasicProfileTable::builtIn(), uids, {}).apply(d);

    auto text = [](DcmItem* item, const DcmTagKey& tag) {
        OFString value;
        if (!item || item->findAndGetOFStringArray(tag, value).bad()) return std::string("(none)");
        return std::string(value.c_str());
    };
    DcmItem* at = nullptr;
    const struct {
        const char* where;
        DcmItem* item;
        DcmTagKey tag;
        std::string expected;
    } cases[] = {
        {"Type 1 time", &d, DCM_ContentTime, "000000"},
        {"serial number", &d, DCM_DeviceSerialNumber, "Anonymized"},
        {"nested reference",
         d.findAndGetSequenceItem(DCM_ReferencedSeriesSequence, at).good() &&
                 at->findAndGetSequenceItem(DCM_ReferencedImageSequence, at).good()
             ? at
             : nullptr,
         DCM_ReferencedSOPInstanceUID, uids.map(imageUid)},
        {"operator's institution",
         d.findAndGetSequenceItem(DCM_OperatorIdentificationSequence, operatorItem).good()
             ? operatorItem
             : nullptr,
         DCM_InstitutionName, "Anonymized"},
        {"local code", person, DCM_CodeValue, "Anonymized"},
        {"local scheme", person, DCM_CodingSchemeDesignator, "Anonymized"},
        {"local meaning", person, DCM_CodeMeaning, "Anonymized"},
        {"standard code", role, DCM_CodeValue, "121311"},
        {"standard meaning", role, DCM_CodeMeaning, "Localizer"},
        {"report text", content, DCM_TextValue, "No fracture seen."},
        {"report conceptName", conceptName, DCM_CodeMeaning, "Finding"},
        {"observer", observer, DCM_PersonName, "Anonymized"},
        {"report date", observer, DCM_Date, "19000101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        EXPECT_EQ(text(c.item, c.tag), c.expected);
    }
    // The items above are still the data set's own: the sequences were
    // treated item by item, not rebuilt.
    DcmItem* found = nullptr;
    ASSERT_TRUE(
        operatorItem->findAndGetSequenceItem(DCM_PersonIdentificationCodeSequence, found).good());
    EXPECT_EQ(found, person);
    ASSERT_TRUE(d.findAndGetSequenceItem(DCM_ContentSequence, found, 1).good());
    EXPECT_EQ(found, observer);
    for (Uint16 element : {0x0010, 0x0011, 0x0040, 0x3000}) {
        EXPECT_FALSE(d.tagExists(DcmTagKey(0x6000, element))) << element;
    }
}

TEST(ProfileApplier, EachOfAMillionItemsOfOneSequenceGetsItsNewUid) {
    constexpr unsigned long count = 1000000;
    const std::string root = "1.2.826.0.1.3680043.2.1125.5.";
    DcmDataset d;
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_PatientName, "Quixote^Alonso");
    auto* sequence = new DcmSequenceOfItems(DCM_ReferencedImageSequence);
    for (unsigned long i = 0; i < count; ++i) {
        auto* item = new DcmItem;
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, (root + std::to_string(i)).c_str());
        sequence->append(item);  // at the end: no walk
    }
    ASSERT_TRUE(d.insert(sequence).good());

    LeakCheck leaks;
    leaks.collect(d, BasicProfileTable::builtIn(), {});
    UidMapper uids(testKey());
    ProfileApplier profile(BasicProfileTable::builtIn(), uids, {});
    profile.apply(d);
    EXPECT_EQ(profile.counts().uids, static_cast<int>(count));

    DcmSequenceOfItems* treated = nullptr;
    ASSERT_TRUE(d.findAndGetSequence(DCM_ReferencedImageSequence, treated).good());
    ASSERT_EQ(treated->card(), count);
    UidMapper expected(testKey());
    unsigned long i = 0;
    for (DcmObject* item = treated->nextInContainer(nullptr); item;
         item = treated->nextInContainer(item), ++i) {
        OFString value;
        auto* nested = static_cast<DcmItem*>(item);
        ASSERT_EQ(nested->card(), 1u) << i;
        ASSERT_TRUE(nested->findAndGetOFString(DCM_ReferencedSOPInstanceUID, value).good()) << i;
        ASSERT_EQ(value.c_str(), expected.map(root + std::to_string(i))) << i;
    }
    EXPECT_EQ(i, count);

    EXPECT_EQ(leaks.findIn(d), std::nullopt);
    // The last item's original UID, behind all the others, is still searched for.
    d.putAndInsertString(DCM_ImageComments, (root + std::to_string(count - 1)).c_str());
    const auto hit = leaks.findIn(d);
    ASSERT_TRUE(hit.has_value());
    EXPECT_NE(hit->find("ImageComments"), std::string::npos) << *hit;
}

}  // namespace
