// Runs with the basic profile on: new UIDs that keep a study together across
// files and runs, and files that fail rather than leak.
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

#include "JobTestSupport.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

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

TEST(ProfileRun, AttributesStoredAsUnComeOutAsTheirDictionaryVrWithTheUidsTheyGetElsewhere) {
    const struct {
        const char* what;
        E_TransferSyntax syntax;
        bool straightforward;  // written by DCMTK's saveFile, all loaded
    } cases[] = {
        {"explicit VR", EXS_LittleEndianExplicit, false},
        {"implicit VR", EXS_LittleEndianImplicit, false},
        {"big endian explicit VR", EXS_BigEndianExplicit, false},
        {"explicit VR, all loaded", EXS_LittleEndianExplicit, true},
        {"implicit VR, all loaded", EXS_LittleEndianImplicit, true},
    };
    const DcmTagKey unknown(0x0888, 0x0010);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        // a.dcm as a converter writes it; b.dcm, the image it refers to, of
        // the same study, stored as it should be.
        PhiFile first;
        PhiFile second;
        second.file.getDataset()->putAndInsertString(DCM_SOPInstanceUID,
                                                     first.referencedUid.c_str());
        DcmDataset& source = *first.file.getDataset();
        for (const DcmTagKey& tag : {DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_StudyInstanceUID,
                                     DCM_ReferencedImageSequence}) {
            storeAsUn(source, tag);
        }
        // A public attribute no dictionary knows, holding the patient's name.
        auto* name = new DcmLongString(DcmTag(unknown, EVR_LO));
        name->putString("Quixote^Alonso^Quijano");
        source.insert(name);
        ASSERT_TRUE(first.file.saveFile((run.dir / "in/a.dcm").c_str(), c.syntax).good());
        run.add("b.dcm", second);
        AnonymizationJob job(run.parameters);
        job.setStraightforward(c.straightforward);
        job.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 2u)
            << ::testing::PrintToString(run.textsOf(ReportError));

        DcmFileFormat a;
        ASSERT_TRUE(a.loadFile((run.dir / "out/a.dcm").c_str()).good());
        DcmDataset& d = *a.getDataset();
        for (const DcmTagKey& tag : {DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_StudyInstanceUID}) {
            DcmElement* element = nullptr;
            ASSERT_TRUE(d.findAndGetElement(tag, element).good()) << tag.toString();
            EXPECT_EQ(element->ident(), EVR_UI) << tag.toString();
            EXPECT_EQ(element->getVM(), 1u) << tag.toString();
        }
        OFString sopClass;
        OFString instance;
        OFString study;
        d.findAndGetOFString(DCM_SOPClassUID, sopClass);
        d.findAndGetOFString(DCM_SOPInstanceUID, instance);
        d.findAndGetOFString(DCM_StudyInstanceUID, study);
        EXPECT_EQ(sopClass, UID_CTImageStorage);
        EXPECT_EQ(instance.substr(0, 5), "2.25.");
        EXPECT_NE(instance.c_str(), run.value("b.dcm", DCM_SOPInstanceUID));
        EXPECT_EQ(study.c_str(), run.value("b.dcm", DCM_StudyInstanceUID));
        // The reference inside the sequence has the new UID of b.dcm.
        DcmItem* image = nullptr;
        ASSERT_TRUE(d.findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
        OFString referenced;
        image->findAndGetOFString(DCM_ReferencedSOPInstanceUID, referenced);
        EXPECT_EQ(referenced.c_str(), run.value("b.dcm", DCM_SOPInstanceUID));
        // The file meta header names the instance the data set is.
        OFString media;
        a.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, media);
        EXPECT_EQ(media, sopClass);
        a.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, media);
        EXPECT_EQ(media, instance);
        EXPECT_FALSE(d.tagExists(unknown));
        // The pixels, stored with their dictionary VR, as they were.
        const Uint8* pixels = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(d.findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), count), first.pixels);
    }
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
