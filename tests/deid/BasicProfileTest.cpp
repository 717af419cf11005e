// The basic de-identification profile on its own: the table, the new UIDs
// and their key, the treatment of a data set full of identifying values at
// every depth, and the leak check that proves the result.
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
#include "JobTestSupport.h"
#include "LeakCheck.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

std::vector<unsigned char> testKey(unsigned char first = 1) {
    std::vector<unsigned char> key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<unsigned char>(first + i));
    return key;
}

TEST(BasicProfileTable, ActionsFollowTheTableAndTheDepth) {
    const BasicProfileTable& table = BasicProfileTable::builtIn();
    EXPECT_GT(table.size(), 600u);
    using A = ProfileAction;
    const struct {
        DcmTagKey tag;
        std::optional<A> top;
        std::optional<A> nested;
    } cases[] = {
        {DCM_PatientName, A::Empty, A::Empty},                // Z
        {DCM_StudyDescription, A::Remove, A::Remove},         // X
        {DCM_AcquisitionDate, A::Empty, A::Remove},           // X/Z
        {DCM_SeriesDate, A::Dummy, A::Remove},                // X/D
        {DCM_ContentDate, A::Empty, A::Remove},               // Z/D
        {DCM_InstitutionName, A::Empty, A::Remove},           // X/Z/D
        {DCM_ReferencedImageSequence, A::NewUid, A::Remove},  // X/Z/U*
        {DCM_StudyInstanceUID, A::NewUid, A::NewUid},         // U
        {DCM_PersonName, A::Dummy, A::Dummy},                 // D
        {DcmTagKey(0x6002, 0x4000), A::Remove, A::Remove},    // (60XX,4000)
        {DcmTagKey(0x5004, 0x3000), A::Remove, A::Remove},    // (50XX,XXXX)
        {DCM_SOPClassUID, std::nullopt, std::nullopt},        // a standard thing: kept
        {DCM_Rows, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.toString().c_str());
        EXPECT_EQ(table.actionFor(c.tag, true), c.top);
        EXPECT_EQ(table.actionFor(c.tag, false), c.nested);
    }
}

TEST(UidMapper, SameUidSameKeySameNewUidOtherKeyOtherUid) {
    UidMapper mapper(testKey());
    // HMAC-SHA-256 under the key 01 02 ... 20, first 128 bits, in decimal.
    EXPECT_EQ(mapper.map("1.2.840.113619.2.55.3.1"),
              "2.25.208244159445876602352102015406243147393");
    EXPECT_EQ(mapper.map("1.2.840.113619.2.55.3.1"),
              UidMapper(testKey()).map("1.2.840.113619.2.55.3.1"));
    EXPECT_NE(mapper.map("1.2.840.113619.2.55.3.1"), mapper.map("1.2.840.113619.2.55.3.2"));
    EXPECT_NE(mapper.map("1.2.3"), UidMapper(testKey(2)).map("1.2.3"));
    EXPECT_LE(mapper.map(std::string(64, '9')).size(), 64u);
}

TEST(UidKeyFile, CreatedOnceForItsOwnerAndRefusedWhenOthersMayReadIt) {
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    std::string error;
    const auto created = loadOrCreateUidKey(file, error);
    ASSERT_EQ(created.size(), 32u) << error;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadOrCreateUidKey(file, error), created);  // kept, not made anew

    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(loadOrCreateUidKey(file, error).empty());
    EXPECT_NE(error.find("owner only"), std::string::npos);
    ::chmod(file.c_str(), 0600);
    writeBytes(file, "not a key\n");
    ::chmod(file.c_str(), 0600);
    EXPECT_TRUE(loadOrCreateUidKey(file, error).empty());
    EXPECT_NE(error.find("damaged"), std::string::npos);
}

// A study of one patient, with identifying values at the top level, in
// nested sequences three levels deep, in a private block, and in UIDs.
struct PhiFile {
    DcmFileFormat file;
    std::string studyUid = "1.2.826.0.1.3680043.2.1125.20010203.1";
    std::string seriesUid = "1.2.826.0.1.3680043.2.1125.20010203.2";
    std::string instanceUid = "1.2.826.0.1.3680043.2.1125.20010203.3";
    std::string referencedUid = "1.2.826.0.1.3680043.2.1125.20010203.4";
    std::string pixels = std::string(64, '\x5a');

    PhiFile() {
        DcmDataset& d = *file.getDataset();
        d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        d.putAndInsertString(DCM_SOPInstanceUID, instanceUid.c_str());
        d.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
        d.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
        d.putAndInsertString(DCM_PatientName, "Quixote^Alonso^Quijano");
        d.putAndInsertString(DCM_PatientID, "LM-884213");
        d.putAndInsertString(DCM_PatientAddress, "12 Calle Mayor, Argamasilla");
        d.putAndInsertString(DCM_PatientTelephoneNumbers, "555-013-7788");
        d.putAndInsertString(DCM_StudyDescription, "Knee of Alonso after the windmill");
        d.putAndInsertString(DCM_OperatorsName, "Panza^Sancho");
        d.putAndInsertString(DCM_StationName, "ROCINANTE01");
        d.putAndInsertString(DCM_StudyTime, "101112");
        d.putAndInsertString(DCM_Rows, "8");
        d.putAndInsertString(DCM_Columns, "8");
        d.putAndInsertString(DCM_BitsAllocated, "8");
        d.putAndInsertString(DCM_BodyPartExamined, "KNEE");
        // Request Attributes > Referenced Study > Referenced Patient names, three levels.
        DcmItem* request = nullptr;
        d.findOrCreateSequenceItem(DCM_RequestAttributesSequence, request, -2);
        request->putAndInsertString(DCM_RequestedProcedureDescription, "Dulcinea consult");
        DcmItem* level2 = nullptr;
        request->findOrCreateSequenceItem(DCM_ReferencedStudySequence, level2, -2);
        level2->putAndInsertString(DCM_ReferencedSOPInstanceUID, referencedUid.c_str());
        DcmItem* level3 = nullptr;
        level2->findOrCreateSequenceItem(DCM_ReferencedPatientSequence, level3, -2);
        level3->putAndInsertString(DCM_PatientName, "Quixote^Alonso");
        level3->putAndInsertString(DCM_PatientID, "LM-884213");
        // References to another image of the study (kept, with new UIDs).
        DcmItem* image = nullptr;
        d.findOrCreateSequenceItem(DCM_ReferencedImageSequence, image, -2);
        image->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
        image->putAndInsertString(DCM_ReferencedSOPInstanceUID, referencedUid.c_str());
        // A private block with a name in it.
        d.putAndInsertString(DcmTagKey(0x0029, 0x0010), "ACME 1.0");
        auto* named = new DcmLongString(DcmTag(0x0029, 0x1010, DcmVR(EVR_LO)));
        named->putString("Quixote");
        d.insert(named, OFTrue);
        d.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.data()),
                                 pixels.size());
    }
};

// Every element of an item and its sequences, depth first.
void visit(DcmItem& item, const std::function<void(DcmElement&)>& f) {
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* e = item.getElement(i);
        f(*e);
        if (e->ident() == EVR_SQ) {
            auto* sq = static_cast<DcmSequenceOfItems*>(e);
            for (unsigned long n = 0; n < sq->card(); ++n) visit(*sq->getItem(n), f);
        }
    }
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

// As many items in one sequence as a file may hold, each with a UID of its
// own: the leak check notes them all, the profile gives each item its new
// UID in its place, and the search of the result goes through every item.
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

// A run with the profile on, over files written from PhiFile.
struct ProfileRun : RunFixture {
    TempDir dir;
    explicit ProfileRun(const std::string& key = "obscurion.key") {
        parameters.inputPath = (dir / "in").string();
        parameters.outputPath = (dir / "out").string();
        parameters.basicProfile = 1;
        parameters.uidKeyFile = (dir / key).string();
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
    }
    void add(const std::string& name, PhiFile& phi) {
        ASSERT_TRUE(
            phi.file.saveFile((dir / "in" / name).c_str(), EXS_LittleEndianExplicit).good());
    }
    std::string value(const std::string& name, const DcmTagKey& tag) {
        return readAttribute(dir / "out" / name, tag).value;
    }
};

TEST(ProfileRun, TwoFilesOfOneStudyKeepOneNewStudyAndTheirReferencesAndTheSameKeyGivesTheSameUids) {
    std::vector<std::string> studyUids;
    for (int round = 0; round < 2; ++round) {
        ProfileRun run;
        if (round == 1) {  // the same key as the first round
            fs::copy_file(fs::path(studyUids.at(0)), run.dir / "obscurion.key");
        }
        PhiFile first;
        PhiFile second;
        second.file.getDataset()->putAndInsertString(DCM_SOPInstanceUID,
                                                     first.referencedUid.c_str());
        run.add("a.dcm", first);
        run.add("b.dcm", second);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 2u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        EXPECT_NE(std::find_if(run.logTexts().begin(), run.logTexts().end(),
                               [](const std::string& l) {
                                   return l.rfind("INF: DICOM basic profile: ", 0) == 0;
                               }),
                  run.logTexts().end());
        const std::string study = run.value("a.dcm", DCM_StudyInstanceUID);
        EXPECT_EQ(study.substr(0, 5), "2.25.");
        EXPECT_EQ(run.value("b.dcm", DCM_StudyInstanceUID), study);
        // a.dcm refers to b.dcm's instance, under its new UID.
        DcmFileFormat a;
        ASSERT_TRUE(a.loadFile((run.dir / "out/a.dcm").c_str()).good());
        DcmItem* image = nullptr;
        ASSERT_TRUE(
            a.getDataset()->findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
        OFString referenced;
        image->findAndGetOFString(DCM_ReferencedSOPInstanceUID, referenced);
        EXPECT_EQ(referenced.c_str(), run.value("b.dcm", DCM_SOPInstanceUID));
        // The file meta header follows the data set.
        OFString media;
        a.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, media);
        EXPECT_EQ(media.c_str(), run.value("a.dcm", DCM_SOPInstanceUID));
        // The pixels are untouched.
        const Uint8* pixels = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(a.getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), count), first.pixels);
        if (round == 0) {
            const fs::path kept =
                fs::temp_directory_path() / ("obscurion-key-" + std::to_string(::getpid()));
            fs::copy_file(run.dir / "obscurion.key", kept, fs::copy_options::overwrite_existing);
            studyUids.push_back(kept.string());
            studyUids.push_back(study);
        } else {
            EXPECT_EQ(study, studyUids.at(1));  // the same key: the same new UIDs
            fs::remove(studyUids.at(0));
        }
    }
    // Another key gives other UIDs.
    ProfileRun other;
    PhiFile phi;
    other.add("a.dcm", phi);
    other.run();
    EXPECT_NE(other.value("a.dcm", DCM_StudyInstanceUID), studyUids.at(1));
}

TEST(ProfileRun, BurnedInAnnotationOrAPlantedLeakFailsTheFileAndLeavesNoOutput) {
    const struct {
        const char* what;
        DcmTagKey tag;
        const char* value;
        const char* error;
    } cases[] = {
        {"burned in", DCM_BurnedInAnnotation, "YES", "Burned in annotation"},
        {"planted leak", DCM_BodyPartExamined, "QUIXOTE",
         "Identifying value left in BodyPartExamined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        PhiFile phi;
        phi.file.getDataset()->putAndInsertString(c.tag, c.value);
        run.add("a.dcm", phi);
        run.run();
        EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
        EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
        const auto errors = run.textsOf(ReportError);
        EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                               [&](const std::string& e) { return e.rfind(c.error, 0) == 0; }),
                  errors.end())
            << ::testing::PrintToString(errors);
        EXPECT_TRUE(fs::is_empty(run.dir / "out"));
    }
}

TEST(ProfileRun, WithoutItsKeyTheRunWritesNothing) {
    ProfileRun run("missing-folder/obscurion.key");
    PhiFile phi;
    run.add("a.dcm", phi);
    run.run();
    EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
    EXPECT_TRUE(fs::is_empty(run.dir / "out"));
    const auto errors = run.textsOf(ReportError);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("cannot be created"), std::string::npos) << errors.front();
}

}  // namespace
