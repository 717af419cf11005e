// Outputs of one run that would go to one path: the first stays, the others
// fail and say whose output is in the way. With the profile, names come from
// the files themselves, never from their places in the list.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "JobTestSupport.h"
#include "ProfileTestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The mapping's rows, output path by input path (no test path holds a comma).
std::map<std::string, std::string> mappingRows(const fs::path& mapping) {
    std::map<std::string, std::string> rows;
    std::ifstream in(mapping);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        const std::size_t last = line.rfind(',');
        const std::size_t before = line.rfind(',', last - 1);
        rows[line.substr(before + 1, last - before - 1)] = line.substr(last + 1);
    }
    return rows;
}

std::vector<std::string> pathsOf(const std::vector<JobReport>& reports) {
    std::vector<std::string> paths;
    for (const JobReport& r : reports) paths.push_back(r.path);
    return paths;
}

// Why the file of that input path failed: its last error report.
std::string reasonOf(const RunFixture& run, const std::string& input) {
    std::string reason;
    for (const JobReport& r : run.reportsOf(ReportError)) {
        if (r.path == input) reason = r.text;
    }
    return reason;
}

// A file that says where it came from in its Study ID, which no rule touches.
DicomContent labelled(const std::string& label) {
    DicomContent content = patientFile("p-" + label);
    content.attributes.emplace_back(DCM_StudyID, label);
    return content;
}

const char* const KeepSubfolders =
    " Keep the input's sub-folders in the output folder (--keep-subfolders) to give each file "
    "its own.";

}  // namespace

TEST(OutputCollisionTest, SameNamedFilesKeepTheFirstOutputAndTheOthersFailNamingIt) {
    const struct {
        const char* what;
        bool overwrite;
        bool earlierOutput;   // out/IMG1 is there before the run
        const char* firstAt;  // where the first file's output goes
        std::set<std::string> files;
    } cases[] = {
        {"overwriting", true, false, "IMG1", {"IMG1"}},
        {"overwriting an earlier run's output", true, true, "IMG1", {"IMG1"}},
        {"without overwriting", false, false, "IMG1", {"IMG1"}},
        {"without overwriting, beside an earlier output",
         false,
         true,
         "IMG1.bak",
         {"IMG1", "IMG1.bak"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const char* folder : {"a", "b", "b/c"}) {
            fs::create_directories(dir / "in" / folder);
            writeDicom(dir / "in" / folder / "IMG1", labelled(folder));
        }
        fs::create_directories(dir / "out");
        if (c.earlierOutput) writeDicom(dir / "out" / "IMG1", labelled("earlier"));

        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.parameters.overwriteExisting = c.overwrite ? 1 : 0;
        run.parameters.mappingFile = (dir / "map.csv").string();
        run.run();

        const std::vector<JobReport> succeeded = run.reportsOf(FileSucceeded);
        ASSERT_EQ(succeeded.size(), 1u) << ::testing::PrintToString(run.textsOf(ReportError));
        const std::string first = succeeded[0].path;
        std::vector<std::string> others = pathsOf(run.reportsOf(FileFailed));
        ASSERT_EQ(others.size(), 2u);
        EXPECT_EQ(fileNamesBelow(dir / "out"), c.files);
        // The first file's output is its own, and the earlier run's stays
        // when it is not to be replaced.
        const fs::path at = dir / "out" / c.firstAt;
        EXPECT_EQ(readAttribute(at, DCM_StudyID).value,
                  fs::path(first).parent_path().lexically_relative(dir / "in").string());
        if (c.earlierOutput && !c.overwrite) {
            EXPECT_EQ(readAttribute(dir / "out" / "IMG1", DCM_StudyID).value, "earlier");
        }
        // Each of the others fails naming the first, and says how to keep all.
        for (const std::string& other : others) {
            EXPECT_EQ(reasonOf(run, other), "Can't save file to '" + at.string() +
                                                "': this run's output of '" + first +
                                                "' is there." + KeepSubfolders);
        }
        // Only the written file has a row, and it names its own output.
        EXPECT_EQ(mappingRows(dir / "map.csv"),
                  (std::map<std::string, std::string>{{first, at.string()}}));
    }
}

TEST(OutputCollisionTest, OnlyTheFilesThatMeetAnotherOutputFail) {
    TempDir dir;
    for (const char* folder : {"a", "b"}) {
        fs::create_directories(dir / "in" / folder);
        writeDicom(dir / "in" / folder / "IMG1", labelled(folder));
    }
    writeDicom(dir / "in" / "a" / "IMG2", labelled("a2"));
    fs::create_directories(dir / "out");

    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.parameters.overwriteExisting = 1;
    run.run();
    // As the summary counts them: "2 of 3 Files anonymized."
    EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 2u);
    EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
    EXPECT_EQ(fileNamesBelow(dir / "out"), (std::set<std::string>{"IMG1", "IMG2"}));
    EXPECT_EQ(readAttribute(dir / "out" / "IMG2", DCM_StudyID).value, "a2");
}

namespace {

// A run with the profile, its key kept in `keyDir` so that runs can share it.
struct ProfileBatch : RunFixture {
    ProfileBatch(const fs::path& input, const fs::path& output, const fs::path& keyDir) {
        parameters.inputPath = input.string();
        parameters.outputPath = output.string();
        parameters.basicProfile = 1;
        parameters.uidKeyFile = (keyDir / "obscurion.key").string();
        parameters.mappingFile = (keyDir / "map.csv").string();
        fs::create_directories(input);
        fs::create_directories(output);
    }
};

// An image of the study without a SOP Instance UID, its pixels its own
// (DCMTK gives each file written a meta header of its own: copies of one
// file are made by copying it).
void writeWithoutInstanceUid(const fs::path& file, char pixel) {
    PhiFile phi;
    DcmDataset& d = *phi.file.getDataset();
    d.findAndDeleteElement(DCM_SOPInstanceUID);
    const std::string pixels(64, pixel);
    d.putAndInsertUint8Array(DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.data()),
                             pixels.size());
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(phi.file.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
}

bool isDigestName(const std::string& name) {
    return std::regex_match(name, std::regex("[0-9a-f]{32}\\.dcm"));
}

}  // namespace

TEST(ProfileNamesTest, AFileWithoutInstanceUidIsNamedByItsBytesWhereverItLiesInTheList) {
    TempDir dir;
    // Alone in the list...
    writeWithoutInstanceUid(dir / "alone" / "x.dcm", 'x');
    ProfileBatch alone(dir / "alone", dir / "out1", dir.path());
    alone.run();
    ASSERT_EQ(alone.reportsOf(FileSucceeded).size(), 1u)
        << ::testing::PrintToString(alone.textsOf(ReportError));
    const std::string name =
        fs::path(mappingRows(dir / "map.csv").at((dir / "alone/x.dcm").string()))
            .filename()
            .string();
    EXPECT_TRUE(isDigestName(name)) << name;
    EXPECT_EQ(fileNamesBelow(dir / "out1"), std::set<std::string>{name});

    // ... and among others, before and after it: the same name, and each
    // other file a name of its own.
    const char* const folders[] = {"0", "m", "z"};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            writeWithoutInstanceUid(dir / "among" / folders[i] / ("f" + std::to_string(j) + ".dcm"),
                                    static_cast<char>('a' + 3 * i + j));
        }
    }
    fs::copy_file(dir / "alone" / "x.dcm", dir / "among" / "m" / "x.dcm");
    ProfileBatch among(dir / "among", dir / "out2", dir.path());
    among.run();
    ASSERT_EQ(among.reportsOf(FileSucceeded).size(), 10u)
        << ::testing::PrintToString(among.textsOf(ReportError));
    const std::map<std::string, std::string> rows = mappingRows(dir / "map.csv");
    EXPECT_EQ(rows.at((dir / "among/m/x.dcm").string()), (dir / "out2" / name).string());
    const std::set<std::string> written = fileNamesBelow(dir / "out2");
    EXPECT_EQ(written.size(), 10u);
    for (const std::string& file : written) EXPECT_TRUE(isDigestName(file)) << file;
}

TEST(ProfileNamesTest, ABatchWithoutInstanceUidsLeavesAnEarlierBatchsOutputsAlone) {
    TempDir dir;
    writeWithoutInstanceUid(dir / "first" / "a.dcm", 'a');
    writeWithoutInstanceUid(dir / "second" / "b.dcm", 'b');
    for (const char* batch : {"first", "second"}) {
        SCOPED_TRACE(batch);
        ProfileBatch run(dir / batch, dir / "out", dir.path());
        run.parameters.overwriteExisting = 1;
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
    }
    const std::map<std::string, std::string> rows = mappingRows(dir / "map.csv");
    const std::string a = rows.at((dir / "first/a.dcm").string());
    const std::string b = rows.at((dir / "second/b.dcm").string());
    EXPECT_NE(a, b);
    EXPECT_EQ(fileNamesBelow(dir / "out"),
              (std::set<std::string>{fs::path(a).filename(), fs::path(b).filename()}));
    // The first batch's output is still its own.
    EXPECT_EQ(readBytes(a).find(std::string(64, 'b')), std::string::npos);
    EXPECT_NE(readBytes(a).find(std::string(64, 'a')), std::string::npos);
}

TEST(ProfileNamesTest, TheSameInstanceTwiceInOneRunIsWrittenOnceTheOtherAReportedDuplicate) {
    const struct {
        const char* what;
        bool withInstanceUid;  // without one, the copies hold the same bytes
        bool overwrite;
    } cases[] = {
        {"one instance UID", true, false},
        {"one instance UID, overwriting", true, true},
        {"the same bytes without an instance UID", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const char* folder : {"a", "b", "c"}) {
            const fs::path file = dir / "in" / folder / "img.dcm";
            if (c.withInstanceUid) {
                PhiFile phi;
                fs::create_directories(file.parent_path());
                ASSERT_TRUE(phi.file.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
            } else if (folder == std::string("a")) {
                writeWithoutInstanceUid(file, 'x');
            } else {
                fs::create_directories(file.parent_path());
                fs::copy_file(dir / "in" / "a" / "img.dcm", file);
            }
        }
        ProfileBatch run(dir / "in", dir / "out", dir.path());
        run.parameters.overwriteExisting = c.overwrite ? 1 : 0;
        run.run();
        const std::vector<JobReport> succeeded = run.reportsOf(FileSucceeded);
        ASSERT_EQ(succeeded.size(), 1u) << ::testing::PrintToString(run.textsOf(ReportError));
        const std::string first = succeeded[0].path;
        const std::vector<std::string> others = pathsOf(run.reportsOf(FileFailed));
        ASSERT_EQ(others.size(), 2u);
        for (const std::string& other : others) {
            EXPECT_EQ(reasonOf(run, other),
                      "Duplicate of '" + first + "' (the same instance); the file is not written.");
        }
        const std::map<std::string, std::string> rows = mappingRows(dir / "map.csv");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(fileNamesBelow(dir / "out"),
                  std::set<std::string>{fs::path(rows.at(first)).filename().string()});
    }
}

TEST(ProfileNamesTest, ARunIntoAnEarlierRunsOtherOutputFollowsTheRulesForExistingOutputs) {
    const struct {
        const char* what;
        bool overwrite;
        std::vector<std::string> suffixes;  // after the new instance UID, after the third run
        bool thirdWritten;
    } cases[] = {
        // The third finds the name and its ".bak" taken.
        {"without overwriting", false, {".dcm", ".dcm.bak"}, false},
        {"overwriting", true, {".dcm"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        PhiFile phi;
        fs::create_directories(dir / "in");
        std::string instance;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            // Each run's output of other bytes than the last: its pixels are new.
            const std::string pixels(64, static_cast<char>('0' + round));
            phi.file.getDataset()->putAndInsertUint8Array(
                DCM_PixelData, reinterpret_cast<const Uint8*>(pixels.data()), pixels.size());
            ASSERT_TRUE(
                phi.file.saveFile((dir / "in" / "a.dcm").c_str(), EXS_LittleEndianExplicit).good());
            ProfileBatch run(dir / "in", dir / "out", dir.path());
            run.parameters.overwriteExisting = c.overwrite ? 1 : 0;
            run.run();
            const bool written = round < 3 || c.thirdWritten;
            ASSERT_EQ(run.reportsOf(FileSucceeded).size(), written ? 1u : 0u)
                << ::testing::PrintToString(run.textsOf(ReportError));
            if (round == 1) {
                const std::string output = mappingRows(dir / "map.csv").begin()->second;
                instance = readAttribute(output, DCM_SOPInstanceUID).value;
            }
            if (!written) {
                EXPECT_EQ(reasonOf(run, (dir / "in" / "a.dcm").string()),
                          "Can't save file to '" +
                              (dir / "out" / (instance + ".dcm.bak")).string() + "': File exists.");
            }
        }
        std::set<std::string> expected;
        for (const std::string& suffix : c.suffixes) expected.insert(instance + suffix);
        EXPECT_EQ(fileNamesBelow(dir / "out"), expected);
    }
}

// 1,000 outputs of one instance used to use up the names it could take,
// and the next files failed to save to an empty path.
TEST(ProfileNamesTest, ManyCopiesOfOneInstanceNeverMeetAnEmptyName) {
    TempDir dir;
    fs::create_directories(dir / "in");
    PhiFile phi;
    ASSERT_TRUE(phi.file.saveFile((dir / "in" / "0.dcm").c_str(), EXS_LittleEndianExplicit).good());
    constexpr int copies = 1005;
    for (int i = 1; i < copies; ++i)
        fs::copy_file(dir / "in" / "0.dcm", dir / "in" / (std::to_string(i) + ".dcm"));
    ProfileBatch run(dir / "in", dir / "out", dir.path());
    run.parameters.mappingFile.clear();
    run.run();
    EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_EQ(run.reportsOf(FileFailed).size(), static_cast<std::size_t>(copies - 1));
    const std::vector<std::string> errors = run.textsOf(ReportError);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& e) { return e.rfind("Duplicate of '", 0) == 0; }),
              copies - 1);
    for (const std::string& error : errors) EXPECT_EQ(error.find("''"), std::string::npos) << error;
    EXPECT_EQ(fileNamesBelow(dir / "out").size(), 1u);
}
