// Runs with the basic profile on: new UIDs that keep a study together across
// files and runs, identifying text masked, and files that fail rather than
// leak.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <utility>

#include "JobTestSupport.h"
#include "KeyFile.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"
#include "UidMapper.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A run with the profile on, over files written from PhiFile.
struct ProfileRun : ProfileFolderRun {
    // The key name is joined to the run's own folder, so a name such as
    // "missing-folder/obscurion.key" points the run at a folder that nobody has made. The mapping
    // is asked for here because outputOf() finds outputs through it alone.
    explicit ProfileRun(const std::string& key = "obscurion.key") {
        parameters.uidKeyFile = (dir / key).string();
        parameters.mappingFile = (dir / "map.csv").string();
    }
    // The name may hold sub-folders, which are made below "in" first. The file is always stored as
    // explicit VR little endian, so a test that needs another encoding saves its file itself. A
    // failed save ends only this helper, after recording the failure; the calling test goes on.
    void add(const std::string& name, PhiFile& phi) {
        fs::create_directories((dir / "in" / name).parent_path());
        ASSERT_TRUE(
            phi.file.saveFile((dir / "in" / name).c_str(), EXS_LittleEndianExplicit).good());
    }
    // Where the output of the input `name` went: with the profile the output
    // takes a name of its own, which only the mapping links to the input.
    fs::path outputOf(const std::string& name) const {
        // The mapping is read afresh at each call, so this gives a useful answer only after the
        // run has written it. Only the last two fields of a row are looked at, the input's path
        // and then the output's, which works as long as neither path holds a comma.
        std::ifstream mapping(dir / "map.csv");
        const std::string input = (dir / "in" / name).string();
        for (std::string row; std::getline(mapping, row);) {
            const std::size_t last = row.rfind(',');
            // With the only comma at position 0, last - 1 would wrap round to npos and rfind would
            // find that same comma again, hence the guard. A row without any comma has last ==
            // npos; the second search then finds nothing either and the row is skipped.
            const std::size_t before = last == 0 ? std::string::npos : row.rfind(',', last - 1);
            // For the row "x,in,out" last is 4 and before is 1, so substr(2, 2) gives "in" to
            // compare with the input, and substr(5) gives "out" to return.
            if (before != std::string::npos && row.substr(before + 1, last - before - 1) == input)
                return row.substr(last + 1);
        }
        // An input without a row gives an empty path, as does a mapping that cannot be opened. The
        // test of duplicates relies on this to show that a refused file has no row.
        return {};
    }
    // Reads from the output, never from the input, so the run must have finished and must have
    // mapped this name.
    std::string value(const std::string& name, const DcmTagKey& tag) {
        return readAttribute(outputOf(name), tag).value;
    }
};

// The first round lets the run make its key and keeps a copy of it; the second starts in a new
// folder with that copy and must arrive at the same study UID. A last run with a key of its own
// must arrive at another.
TEST(ProfileRun, TwoFilesOfOneStudyKeepOneNewStudyAndTheirReferencesAndTheSameKeyGivesTheSameUids) {
    // Holds two different things after the first round: the path of the kept key copy at index 0
    // and the new study UID at index 1.
    std::vector<std::string> studyUids;
    for (int round = 0; round < 2; ++round) {
        ProfileRun run;
        if (round == 1) {  // the same key as the first round
            // The key has to be in place before run(), or the run would make a new one and the
            // study UIDs of the two rounds would differ.
            fs::copy_file(fs::path(studyUids.at(0)), run.dir / "obscurion.key");
        }
        PhiFile first;
        PhiFile second;
        // The second file becomes the very instance the first one refers to, so the reference can
        // be followed from one output to the other.
        second.file.getDataset()->putAndInsertString(DCM_SOPInstanceUID,
                                                     first.referencedUid.c_str());
        run.add("a.dcm", first);
        run.add("b.dcm", second);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 2u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        EXPECT_NE(std::find_if(run.logTexts().begin(), run.logTexts().end(),
                               [](const std::string& l) {
                                   // Searching backwards from position 0 can only match at the
                                   // start of the line, so this tests for a prefix and leaves the
                                   // rest of the line open.
                                   return l.rfind("INF: DICOM basic profile: ", 0) == 0;
                               }),
                  run.logTexts().end());
        const std::string study = run.value("a.dcm", DCM_StudyInstanceUID);
        // DICOM sets the root "2.25." apart for UIDs derived from a UUID, so the prefix shows that
        // the UID was replaced by a generated one.
        EXPECT_EQ(study.substr(0, 5), "2.25.");
        EXPECT_EQ(run.value("b.dcm", DCM_StudyInstanceUID), study);
        // a.dcm refers to b.dcm's instance, under its new UID.
        DcmFileFormat a;
        ASSERT_TRUE(a.loadFile(run.outputOf("a.dcm").c_str()).good());
        DcmItem* image = nullptr;
        ASSERT_TRUE(
            a.getDataset()->findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
        OFString referenced;
        image->findAndGetOFString(DCM_ReferencedSOPInstanceUID, referenced);
        EXPECT_EQ(referenced.c_str(), run.value("b.dcm", DCM_SOPInstanceUID));
        // The file meta header follows the data set.
        OFString media;
        // DICOM wants the instance UID in the file meta header to equal the one in the data set. A
        // header left as it was would also still carry the original UID.
        a.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, media);
        EXPECT_EQ(media.c_str(), run.value("a.dcm", DCM_SOPInstanceUID));
        // The pixels are untouched.
        const Uint8* pixels = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(a.getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
        // The string is built from pointer and count, so zero bytes among the pixels are compared
        // too instead of ending the comparison early. The pointer refers to memory of the loaded
        // file and is good only while that lives.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), count), first.pixels);
        if (round == 0) {
            // The copy lies outside the run's folder because the run object ends with this round
            // while the next round still needs the key. The process ID in the name keeps test
            // processes running side by side from taking each other's copy.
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
    // No key is copied in here, so the run makes its own. The source study UID is the same as in
    // the rounds above, which leaves the key as the only reason for a different result.
    other.add("a.dcm", phi);
    other.run();
    EXPECT_NE(other.value("a.dcm", DCM_StudyInstanceUID), studyUids.at(1));
}

// One file has its UIDs and its reference sequence stored with the unknown VR, the other is stored
// properly. Comparing the two outputs shows that the mapping of UIDs does not depend on how they
// were stored, in three encodings and with both ways of writing.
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
    // The group number is even, which makes this a public attribute; private ones have odd groups.
    // It therefore tests the handling of unknown public attributes and not the removal of private
    // ones.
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
            // Done after the UIDs have their final values, since it is the stored form of those
            // values that is changed.
            storeAsUn(source, tag);
        }
        // A public attribute no dictionary knows, holding the patient's name.
        auto* name = new DcmLongString(DcmTag(unknown, EVR_LO));
        name->putString("Quixote^Alonso^Quijano");
        // The data set takes over the element that was made with new, so it is not deleted here.
        source.insert(name);
        // Saved directly and not through add(), which would store it as explicit VR little endian
        // whatever the case asks for.
        ASSERT_TRUE(first.file.saveFile((run.dir / "in/a.dcm").c_str(), c.syntax).good());
        run.add("b.dcm", second);
        AnonymizationJob job(run.parameters);
        // The way of writing has to be chosen on the job before run(), which is why the job is
        // built here instead of calling the run() of the fixture.
        job.setStraightforward(c.straightforward);
        job.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 2u)
            << ::testing::PrintToString(run.textsOf(ReportError));

        DcmFileFormat a;
        ASSERT_TRUE(a.loadFile(run.outputOf("a.dcm").c_str()).good());
        DcmDataset& d = *a.getDataset();
        for (const DcmTagKey& tag : {DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_StudyInstanceUID}) {
            DcmElement* element = nullptr;
            ASSERT_TRUE(d.findAndGetElement(tag, element).good()) << tag.toString();
            // A value still stored as UN would read back as bytes, not as a UID, so the VR itself
            // is checked besides the value.
            EXPECT_EQ(element->ident(), EVR_UI) << tag.toString();
            EXPECT_EQ(element->getVM(), 1u) << tag.toString();
        }
        OFString sopClass;
        OFString instance;
        OFString study;
        d.findAndGetOFString(DCM_SOPClassUID, sopClass);
        d.findAndGetOFString(DCM_SOPInstanceUID, instance);
        d.findAndGetOFString(DCM_StudyInstanceUID, study);
        // The class UID says what kind of object this is and is the same for each such image, so
        // it comes through unchanged while the instance and study UIDs are replaced.
        EXPECT_EQ(sopClass, UID_CTImageStorage);
        EXPECT_EQ(instance.substr(0, 5), "2.25.");
        // Two instances of one study must stay two instances: different instance UIDs here, but
        // the same study UID in the next check.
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
        // An attribute whose meaning is not known cannot be judged, so it is taken out as a whole,
        // and the name it held goes with it.
        EXPECT_FALSE(d.tagExists(unknown));
        // The pixels, stored with their dictionary VR, as they were.
        const Uint8* pixels = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(d.findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(pixels), count), first.pixels);
    }
}

// Text in the bytes of an item's value, as an item of a sequence may hold it.
void plantInItem(DcmDataset& dataset, const DcmTagKey& tag, const std::string& bytes) {
    // The first item of the sequence must be there already; none is made. If it is missing, the
    // failure is recorded and only this helper returns, so the test goes on with nothing planted.
    DcmItem* image = nullptr;
    ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
    ASSERT_TRUE(image
                    ->putAndInsertUint8Array(tag, reinterpret_cast<const Uint8*>(bytes.data()),
                                             bytes.size())
                    .good());
}

// Each case spoils one file in its own way and expects the same outcome: one failure, no success,
// an error that begins with the given text, and an output folder with nothing in it.
TEST(ProfileRun, BurnedInAnnotationOrAPlantedLeakFailsTheFileAndLeavesNoOutput) {
    const struct {
        const char* what;
        std::function<void(DcmDataset&)> plant;
        const char* error;
    } cases[] = {
        {"burned in", [](DcmDataset& d) { d.putAndInsertString(DCM_BurnedInAnnotation, "YES"); },
         "Burned in annotation"},
        // Bytes that are no text cannot be masked.
        {"the ID without its dash in an OB value of an item",
         [](DcmDataset& d) { plantInItem(d, DCM_ICCProfile, "profile of LM884213"); },
         "Identifying value left in ICCProfile"},
        {"the name in pixel data of an item",
         [](DcmDataset& d) {
             // The length is given because the bytes are data and not a C string: 1 byte, the 7
             // letters of the name, then 2 more bytes make 10. The name has to be found although
             // the bytes around it are no text.
             plantInItem(d, DCM_PixelData, std::string("\x01QUIXOTE\x02\x03", 10));
         },
         "Identifying value left in PixelData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        PhiFile phi;
        // The planting changes the data set in memory, so it has to come before add(), which
        // writes the file that the run reads.
        c.plant(*phi.file.getDataset());
        run.add("a.dcm", phi);
        run.run();
        EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
        EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
        const auto errors = run.textsOf(ReportError);
        // Only the beginning of the error is compared, so the wording after it, such as a tag, may
        // differ without failing the test.
        EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                               [&](const std::string& e) { return e.rfind(c.error, 0) == 0; }),
                  errors.end())
            << ::testing::PrintToString(errors);
        // Checks the folder itself and not only the reports, so a partial or temporary file left
        // behind by the failed write would be noticed as well.
        EXPECT_TRUE(fs::is_empty(run.dir / "out"));
    }
}

// The counterpart of the planted leaks: where the value is text, it can be masked in place, so the
// file succeeds and the user is told which attribute was changed.
TEST(ProfileRun, IdentifyingTextThatTheProfileKeepsIsMaskedAndTheFileWritten) {
    const struct {
        const char* what;
        DcmTagKey tag;
        const char* value;
        const char* written;
        const char* info;
    } cases[] = {
        {"a word of the institution's name", DCM_Manufacturer, "TOSHIBA_MEC", "XXXXXXX_MEC",
         "Identifying text masked in Manufacturer (0008,0070)."},
        {"the patient's name", DCM_BodyPartExamined, "QUIXOTE", "XXXXXXX",
         "Identifying text masked in BodyPartExamined (0018,0015)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        PhiFile phi;
        // Set in both cases, but only the first depends on it: this name makes the same word
        // identifying when it turns up in another attribute.
        phi.file.getDataset()->putAndInsertString(DCM_InstitutionName, "TOSHIBA");
        phi.file.getDataset()->putAndInsertString(c.tag, c.value);
        run.add("a.dcm", phi);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // The mask keeps the length of the word and leaves the rest of the value: seven letters
        // become seven X, and the "_MEC" behind them stays, so an underscore ends a word.
        EXPECT_EQ(run.value("a.dcm", c.tag), c.written);
        const auto infos = run.textsOf(ReportInfo);
        // Exactly one such line is expected, so neither a missing message nor a repeated one
        // passes.
        EXPECT_EQ(std::count(infos.begin(), infos.end(), c.info), 1)
            << ::testing::PrintToString(infos);
    }
}

// A staff member's code and a report that names the patient and an observer
// used to fail the file; now they come out, readable and clean.
TEST(ProfileRun, AStaffCodeAndAReportNamingThePatientAndAnObserverComeOutClean) {
    ProfileRun run;
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    d.putAndInsertString(DCM_SOPClassUID, UID_BasicTextSRStorage);
    DcmItem* operatorItem = nullptr;
    // Item number -2 tells DCMTK to append a new item, making the sequence first if it does not
    // exist.
    d.findOrCreateSequenceItem(DCM_OperatorIdentificationSequence, operatorItem, -2);
    addCode(*operatorItem, DCM_PersonIdentificationCodeSequence, "STAFF4471", "99MANCHA",
            "Sancho Panza");
    // Each call appends one content item, so the order of the calls fixes the positions: the text
    // becomes item 0 and the observer's name item 1, which is where the checks below look for
    // them.
    auto addContent = [&](const char* type, const DcmTagKey& tag, const char* value) {
        DcmItem* item = nullptr;
        d.findOrCreateSequenceItem(DCM_ContentSequence, item, -2);
        item->putAndInsertString(DCM_RelationshipType, "CONTAINS");
        item->putAndInsertString(DCM_ValueType, type);
        addCode(*item, DCM_ConceptNameCodeSequence, "121071", "DCM", "Finding");
        item->putAndInsertString(tag, value);
    };
    addContent("TEXT", DCM_TextValue, "Alonso Quixote, seen with his squire. No fracture.");
    addContent("PNAME", DCM_PersonName, "Panza^Sancho");
    run.add("report.dcm", phi);
    run.run();
    ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
        << ::testing::PrintToString(run.textsOf(ReportError));

    std::string bytes = readBytes(run.outputOf("report.dcm"));
    // Lower-casing the whole file lets one search find a name in any mix of cases. The parameter
    // is unsigned because std::tolower is undefined for negative values, which bytes above 127
    // would be where char is signed.
    std::transform(bytes.begin(), bytes.end(), bytes.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The search terms must be in lower case to match the converted bytes. Searching the raw file
    // covers the meta header and nested items too, not just the attributes that the test knows of.
    for (const char* identity : {"staff4471", "quixote", "alonso", "sancho", "panza", "99mancha"})
        EXPECT_EQ(bytes.find(identity), std::string::npos) << identity;
    DcmFileFormat out;
    ASSERT_TRUE(out.loadFile(run.outputOf("report.dcm").c_str()).good());
    DcmItem* text = nullptr;
    ASSERT_TRUE(out.getDataset()->findAndGetSequenceItem(DCM_ContentSequence, text, 0).good());
    OFString value;
    text->findAndGetOFString(DCM_TextValue, value);
    // The first name of six letters gives six X and the surname of seven gives seven. The comma
    // and the sentence after it stay, so the finding can still be read.
    EXPECT_EQ(value, "XXXXXX XXXXXXX, seen with his squire. No fracture.");
    DcmItem* name = nullptr;
    ASSERT_TRUE(text->findAndGetSequenceItem(DCM_ConceptNameCodeSequence, name).good());
    name->findAndGetOFString(DCM_CodeMeaning, value);
    // The meaning of a concept name is a standard term and not a person's data, so it has to
    // survive beside the masked text.
    EXPECT_EQ(value, "Finding");
    DcmItem* observer = nullptr;
    ASSERT_TRUE(out.getDataset()->findAndGetSequenceItem(DCM_ContentSequence, observer, 1).good());
    observer->findAndGetOFString(DCM_ValueType, value);
    // The observer's item keeps its place and its type; that the name is gone from it was shown by
    // the search of the bytes above.
    EXPECT_EQ(value, "PNAME");
}

// The preamble is the first 128 bytes of the file, ahead of the "DICM" mark, and belongs to no
// attribute. Both ways of writing have to clear it under the profile, while a run without the
// profile has to carry it over.
TEST(ProfileRun, TheOutputsPreambleIsZerosWhateverTheSourceHeldThere) {
    const struct {
        const char* what;
        bool profile;
        bool straightforward;
    } cases[] = {
        {"streamed", true, false},
        {"written by saveFile", true, true},
        {"without the profile, kept", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        run.parameters.basicProfile = c.profile ? 1 : 0;
        PhiFile phi;
        run.add("a.dcm", phi);
        std::string source = readBytes(run.dir / "in/a.dcm");
        const std::string text = "Scanned at ROCINANTE01 for Quixote";
        // Overwrites as many bytes as the text has, 34 of the 128, so the file keeps its length
        // and the mark stays at offset 128.
        source.replace(0, text.size(), text);
        writeBytes(run.dir / "in/a.dcm", source);
        AnonymizationJob job(run.parameters);
        job.setStraightforward(c.straightforward);
        job.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // In the case without the profile the expected bytes come from the changed source, so they
        // include the planted text.
        const std::string preamble = c.profile ? std::string(128, '\0') : source.substr(0, 128);
        // 132 bytes are compared, the 128 of the preamble and the 4 of the mark, which also shows
        // that the preamble kept its size.
        EXPECT_EQ(readBytes(run.outputOf("a.dcm")).substr(0, 132), preamble + "DICM");
    }
}

// A new key is a matter for the user: the run that makes it says where,
// before its start, in a line the log keeps at every level; later runs
// with it say nothing.
TEST(ProfileRun, TheRunThatMakesTheKeySaysWhereOnceAndInTheLog) {
    // Lives outside the loop, so the key made in the first round is still there for the second,
    // while the folder of the run is new in each.
    TempDir keys;
    const std::string key = (keys / "obscurion.key").string();
    const std::string notice = newKeyNotice(key);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ProfileRun run;
        // Replaces the path the constructor chose inside the run's folder; with that one each
        // round would make a key of its own and give the notice again.
        run.parameters.uidKeyFile = key;
        PhiFile phi;
        run.add("a.dcm", phi);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
        const std::vector<std::string> expected =
            round == 0 ? std::vector<std::string>{notice} : std::vector<std::string>{};
        EXPECT_EQ(run.textsOf(ReportNotice), expected);
        const auto& lines = run.log.lines();
        // The lines are pairs of text and level, and the notice has to be there at level 0. The
        // expected count 1 - round is 1 in the first round and 0 in the second.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::make_pair(notice, 0)), 1 - round);
        if (round == 0) {
            const auto& reports = run.progress.reports();
            ASSERT_FALSE(reports.empty());
            // Being the first report at all shows that the notice comes ahead of any report about
            // the start or a file. Its message number is the base plus the report's code, and its
            // name is empty because it concerns no file.
            EXPECT_EQ(reports.front().second.code, ReportNotice);
            EXPECT_EQ(reports.front().first, WM_REPORT_BASE + ReportNotice);
            EXPECT_EQ(reports.front().second.name, "");
        }
    }
}

TEST(ProfileRun, WithoutItsKeyTheRunWritesNothing) {
    // The folder in this path is never made, so the key can be neither read nor created, and the
    // run must stop instead of going on with UIDs made without it.
    ProfileRun run("missing-folder/obscurion.key");
    PhiFile phi;
    run.add("a.dcm", phi);
    run.run();
    EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
    EXPECT_TRUE(fs::is_empty(run.dir / "out"));
    const auto errors = run.textsOf(ReportError);
    // Guards the call of front() below, which is undefined on an empty vector.
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("cannot be created"), std::string::npos) << errors.front();
}

}  // namespace

namespace {

// Replaces the first occurrence of `from` in the bytes of the file by `to`.
void patchBytes(const fs::path& file, const std::string& from, const std::string& to) {
    // Only the first match is changed, so the bytes searched for must not turn up earlier in the
    // file. The replacement should be as long as the original, or the bytes behind it would move.
    std::string bytes = readBytes(file);
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    writeBytes(file, bytes);
}

// An element of the tag stored with another VR than its dictionary's.
void putAs(DcmDataset& dataset, const DcmTagKey& tag, DcmEVR vr, const std::string& bytes) {
    // This element class holds plain bytes whatever VR its tag carries, so values that a string
    // class might tidy up, such as trailing NULs, reach the file as given.
    auto* element = new DcmOtherByteOtherWord(DcmTag(tag, DcmVR(vr)));
    element->putUint8Array(reinterpret_cast<const Uint8*>(bytes.data()), bytes.size());
    // OFTrue replaces an element of the same tag if there is one. Once inserted, the element
    // belongs to the data set.
    ASSERT_TRUE(dataset.insert(element, OFTrue).good());
}

// Compared as a whole with the error of the run, unlike the beginnings used further up, so a
// change of the wording has to be made here too.
const char* const BurnedIn =
    "Burned in annotation: the pixel data may show who the patient is; the file is not written.";
const char* const Recognizable =
    "Recognizable visual features: the image may show who the patient is; the file is not "
    "written.";

}  // namespace

// A yes has to be recognised in any case, padding, VR or position among several values, and in a
// repeated element. The last case shows that an ordinary no does not stop the file.
TEST(ProfileRun, AFlagSayingYesRefusesTheFileHoweverItIsStoredAndNoIsWritten) {
    const struct {
        const char* what;
        std::function<void(DcmDataset&)> store;
        const char* refusal;  // null: written
        // The duplicate's tag bytes, made those of Burned In Annotation on disk.
        std::string renamed = {};
    } cases[] = {
        {"lower case", [](DcmDataset& d) { d.putAndInsertString(DCM_BurnedInAnnotation, "yes"); },
         BurnedIn},
        {"mixed case padded with spaces",
         [](DcmDataset& d) { d.putAndInsertString(DCM_BurnedInAnnotation, " Yes "); }, BurnedIn},
        {"padded with NULs",
         [](DcmDataset& d) { putAs(d, DCM_BurnedInAnnotation, EVR_CS, std::string("YES\0", 4)); },
         BurnedIn},
        {"stored as UN", [](DcmDataset& d) { putAs(d, DCM_BurnedInAnnotation, EVR_UN, "YES "); },
         BurnedIn},
        {"stored as OB, lower case, NUL padded",
         [](DcmDataset& d) { putAs(d, DCM_BurnedInAnnotation, EVR_OB, std::string("yes\0", 4)); },
         BurnedIn},
        {"the second of several values",
         [](DcmDataset& d) { d.putAndInsertString(DCM_BurnedInAnnotation, "NO\\YES"); }, BurnedIn},
        {"twice, the first saying yes",
         [](DcmDataset& d) {
             // A data set in memory holds a tag only once, so the second element is stored under
             // (0028,0303), and its tag is changed to (0028,0301) in the written file. In little
             // endian that turns the bytes 28 00 03 03 into 28 00 01 03.
             d.putAndInsertString(DCM_BurnedInAnnotation, "yes");
             d.putAndInsertString(DcmTagKey(0x0028, 0x0303), "NO");
         },
         BurnedIn, std::string("\x28\x00\x03\x03", 4)},
        {"twice, the second saying yes",
         [](DcmDataset& d) {
             // The reverse order of the case before: together they show that neither the first nor
             // the last of two equal tags may decide alone.
             d.putAndInsertString(DCM_BurnedInAnnotation, "NO");
             d.putAndInsertString(DcmTagKey(0x0028, 0x0303), "YES");
         },
         BurnedIn, std::string("\x28\x00\x03\x03", 4)},
        {"recognizable visual features",
         [](DcmDataset& d) { d.putAndInsertString(DCM_RecognizableVisualFeatures, "YES"); },
         Recognizable},
        {"recognizable visual features as UN, second value",
         [](DcmDataset& d) { putAs(d, DCM_RecognizableVisualFeatures, EVR_UN, "NO\\yes "); },
         Recognizable},
        {"both saying no",
         [](DcmDataset& d) {
             d.putAndInsertString(DCM_BurnedInAnnotation, "NO");
             d.putAndInsertString(DCM_RecognizableVisualFeatures, "NO");
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        PhiFile phi;
        c.store(*phi.file.getDataset());
        run.add("a.dcm", phi);
        // Has to follow add(), since the duplicate can only be made in the bytes on disk, and come
        // before run(), which reads them.
        if (!c.renamed.empty())
            patchBytes(run.dir / "in" / "a.dcm", c.renamed, std::string("\x28\x00\x01\x03", 4));
        run.run();
        if (!c.refusal) {
            EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
                << ::testing::PrintToString(run.textsOf(ReportError));
            // The flag stays in the output with its value, so a receiver can still see that the
            // image was declared free of burned in text.
            EXPECT_EQ(run.value("a.dcm", DCM_BurnedInAnnotation), "NO");
            continue;
        }
        EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
        EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
        // Comparing the whole list shows that the refusal is the only error, with nothing reported
        // besides it.
        EXPECT_EQ(run.textsOf(ReportError), std::vector<std::string>{c.refusal});
        EXPECT_TRUE(fs::is_empty(run.dir / "out"));
    }
}

namespace {

// A study of Beatrix Holloway's, filed by her name, ID and birth date.
const char* const HollowayInput = "HOLLOWAY_BEATRIX_ZQ5582107/19610407_Holloway.dcm";

// These are the same name, ID and birth date that the folder and file name of the input are made
// of, so a part of the input's path showing up in the output's would be an identifying value.
void makeHolloway(PhiFile& phi) {
    DcmDataset& d = *phi.file.getDataset();
    d.putAndInsertString(DCM_PatientName, "Holloway^Beatrix");
    d.putAndInsertString(DCM_PatientID, "ZQ5582107");
    d.putAndInsertString(DCM_PatientBirthDate, "19610407");
}

}  // namespace

// With the profile the path of the output is built from values of the output itself; without it
// the path of the input below "in" is used again. In both cases the mapping must lead from the
// input to the file found on disk.
TEST(ProfileRun, OutputsAreNamedByTheirNewValuesAloneAndTheMappingLinksThemToTheInput) {
    const struct {
        const char* what;
        bool profile;
        bool keepSubfolders;
    } cases[] = {
        {"flat", true, false},
        {"keeping sub-folders", true, true},
        {"without the profile", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        run.parameters.basicProfile = c.profile ? 1 : 0;
        run.parameters.keepSubfolders = c.keepSubfolders ? 1 : 0;
        PhiFile phi;
        makeHolloway(phi);
        run.add(HollowayInput, phi);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // The names are relative to "out" and include the sub-folders, so the checks below cover
        // the folders as well as the file name.
        const std::set<std::string> files = fileNamesBelow(run.dir / "out");
        ASSERT_EQ(files.size(), 1u);
        const std::string name = *files.begin();
        const fs::path output = run.dir / "out" / name;
        // The mapping keeps the input's path beside the output's.
        EXPECT_EQ(run.outputOf(HollowayInput), output);
        if (!c.profile) {
            EXPECT_EQ(name, HollowayInput);  // as it always was
            continue;
        }
        for (const char* part : {"HOLLOWAY", "Holloway", "BEATRIX", "ZQ5582107", "19610407"})
            EXPECT_EQ(name.find(part), std::string::npos) << name;
        const std::string instance = readAttribute(output, DCM_SOPInstanceUID).value;
        EXPECT_EQ(instance.substr(0, 5), "2.25.");
        EXPECT_NE(instance, phi.instanceUid);
        // Patient ID, study, series and instance, in this order, all read back from the written
        // file. The name therefore has to agree with the new values and not merely differ from the
        // old ones.
        const std::string expected =
            c.keepSubfolders
                ? readAttribute(output, DCM_PatientID).value + "/" +
                      readAttribute(output, DCM_StudyInstanceUID).value + "/" +
                      readAttribute(output, DCM_SeriesInstanceUID).value + "/" + instance + ".dcm"
                : instance + ".dcm";
        EXPECT_EQ(name, expected);
        if (c.keepSubfolders) {
            // The run has a single patient, whose new ID is 0000001; its seven digits and the
            // slash are the eight characters compared.
            EXPECT_EQ(name.substr(0, 8), "0000001/");
        }
    }
}

// Covers three ways in which a value can be useless as a folder: one that means the parent folder,
// one that is empty and one that is missing.
TEST(ProfileRun, ValuesThatCannotNameAPathGiveFixedNames) {
    for (const bool keepSubfolders : {false, true}) {
        SCOPED_TRACE(keepSubfolders ? "keeping sub-folders" : "flat");
        ProfileRun run;
        run.parameters.keepSubfolders = keepSubfolders ? 1 : 0;
        // Taken literally as a folder name, this would lead out of the patient's level and up in
        // the folder tree.
        run.parameters.newPatientId = "..";
        PhiFile phi;
        DcmDataset& d = *phi.file.getDataset();
        d.findAndDeleteElement(DCM_SOPInstanceUID);
        d.findAndDeleteElement(DCM_SeriesInstanceUID);
        d.putAndInsertString(DCM_StudyInstanceUID, "");
        run.add("x/a.dcm", phi);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // Without an instance UID the file is named by a digest of its bytes.
        const std::set<std::string> files = fileNamesBelow(run.dir / "out");
        ASSERT_EQ(files.size(), 1u);
        const std::string name = *files.begin();
        // One "unknown" for each level: the patient ID is "..", the study UID is empty and the
        // series UID is missing.
        const std::string folders = keepSubfolders ? "unknown/unknown/unknown/" : "";
        // regex_match has to match the whole name, so nothing may stand before the folders or
        // after ".dcm". The digest is 32 hexadecimal digits.
        EXPECT_TRUE(std::regex_match(name, std::regex(folders + "[0-9a-f]{32}\\.dcm"))) << name;
        EXPECT_EQ(run.outputOf("x/a.dcm"), run.dir / "out" / name);
    }
}

TEST(ProfileRun, FilesOfOneInstanceGiveOneOutputAndTheOthersFailAsDuplicates) {
    // The same image three times (as a set may hold it in three encodings):
    // one output, one new instance UID, as a receiver keeps one of them.
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwriting" : "without overwriting");
        ProfileRun run;
        run.parameters.overwriteExisting = overwrite ? 1 : 0;
        std::vector<std::string> inputs;
        std::vector<std::string> pixels;
        for (int i = 0; i < 3; ++i) {
            PhiFile phi;
            // The three files differ in their pixels, 64 times "a", "b" or "c", so the output
            // shows which input it was made from.
            phi.pixels = std::string(64, static_cast<char>('a' + i));
            phi.file.getDataset()->putAndInsertUint8Array(
                DCM_PixelData, reinterpret_cast<const Uint8*>(phi.pixels.data()),
                phi.pixels.size());
            // The inputs share their file name and differ in the folder, f0 to f2.
            inputs.push_back("f" + std::to_string(i) + "/a.dcm");
            pixels.push_back(phi.pixels);
            run.add(inputs.back(), phi);
        }
        run.run();
        const std::vector<JobReport> succeeded = run.reportsOf(FileSucceeded);
        ASSERT_EQ(succeeded.size(), 1u) << ::testing::PrintToString(run.textsOf(ReportError));
        // Which of the three comes first is not assumed; it is taken from the report of success,
        // and the remaining checks follow from it.
        const std::string first = succeeded[0].path;
        const auto written = std::find_if(inputs.begin(), inputs.end(), [&](const std::string& i) {
            return (run.dir / "in" / i).string() == first;
        });
        ASSERT_NE(written, inputs.end());
        const std::string instance = run.value(*written, DCM_SOPInstanceUID);
        EXPECT_EQ(fileNamesBelow(run.dir / "out"), std::set<std::string>{instance + ".dcm"});
        // The output is the first file's, and only it is in the mapping.
        DcmFileFormat output;
        ASSERT_TRUE(output.loadFile(run.outputOf(*written).c_str()).good());
        const Uint8* data = nullptr;
        unsigned long count = 0;
        ASSERT_TRUE(output.getDataset()->findAndGetUint8Array(DCM_PixelData, data, &count).good());
        // The distance from the start of the inputs is the index of the winning file, and pixels
        // was filled in the same order.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), count),
                  pixels[static_cast<std::size_t>(written - inputs.begin())]);
        for (const std::string& input : inputs) {
            if (input != *written) {
                EXPECT_EQ(run.outputOf(input), fs::path()) << input;
            }
        }
        EXPECT_EQ(run.reportsOf(FileFailed).size(), 2u);
        const std::vector<std::string> errors = run.textsOf(ReportError);
        // Both refused files must name the one that was written, so the user can find the input
        // that stands for them.
        EXPECT_EQ(std::count(
                      errors.begin(), errors.end(),
                      "Duplicate of '" + first + "' (the same instance); the file is not written."),
                  2);
    }
}

// The cases differ in whether the user has already settled the name. Replacing a file or naming
// the output fixes it; only a folder as the target leaves the name to the new instance UID.
TEST(ProfileRun, AFileReplacingItselfKeepsItsNameAndOneFileIntoAFolderTakesItsNewName) {
    const struct {
        const char* what;
        bool singleFile;
        const char* output;   // below the run's folder
        const char* written;  // below it, the new SOP Instance UID for "*"
    } cases[] = {
        {"a folder in place, keeping sub-folders", false, "in",
         "in/HOLLOWAY_BEATRIX_ZQ5582107/19610407_Holloway.dcm"},
        {"one file in place", true, "in/HOLLOWAY_BEATRIX_ZQ5582107/19610407_Holloway.dcm",
         "in/HOLLOWAY_BEATRIX_ZQ5582107/19610407_Holloway.dcm"},
        {"one file to a named file", true, "out/named.dcm", "out/named.dcm"},
        {"one file into a folder", true, "out", "out/*.dcm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileRun run;
        PhiFile phi;
        makeHolloway(phi);
        run.add(HollowayInput, phi);
        run.parameters.singleFile = c.singleFile ? 1 : 0;
        // Sub-folders are kept for the folder run, so that its output falls on the input's own
        // path and replaces it.
        run.parameters.keepSubfolders = c.singleFile ? 0 : 1;
        run.parameters.overwriteExisting = 1;
        if (c.singleFile) {
            run.parameters.inputPath = (run.dir / "in" / HollowayInput).string();
            // One file's mapping may not lie in the folder of its output.
            run.parameters.mappingFile.clear();
        }
        run.parameters.outputPath = (run.dir / c.output).string();
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // Lists the whole folder of the run and not just "out", so a file written to an unexpected
        // place or a leftover temporary one would show up.
        const std::set<std::string> files = fileNamesBelow(run.dir.path());
        std::string written = c.written;
        // The new UID is not known beforehand, so the star is filled in afterwards: the file below
        // "out/" is looked up, and the instance UID it holds must also be its name.
        if (const std::size_t star = written.find('*'); star != std::string::npos) {
            const auto out = std::find_if(files.begin(), files.end(), [](const std::string& f) {
                return f.rfind("out/", 0) == 0;
            });
            ASSERT_NE(out, files.end());
            written.replace(star, 1, readAttribute(run.dir / *out, DCM_SOPInstanceUID).value);
        }
        EXPECT_EQ(readAttribute(run.dir / written, DCM_PatientName).value, "Anonymized");
        // Besides the output only the key, the mapping, and an input that
        // was not replaced.
        std::set<std::string> expected{written, "obscurion.key"};
        if (!c.singleFile) expected.insert("map.csv");
        // The input is still there in each case, replaced or not. When it is also the output, the
        // set already holds that path and this adds nothing.
        expected.insert(std::string("in/") + HollowayInput);
        EXPECT_EQ(files, expected);
    }
}
