// Saving never loses, widens or replaces what it must not: a replaced file
// keeps its mode and owner, names of any length can be replaced, a killed
// run leaves nothing a later run takes as input, and an output that appears
// while a file is being saved is never replaced without overwriting.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "JobTestSupport.h"
#include "Platform.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uid_t nobody = 65534;  // the user and group runUnprivileged runs as

// Both ways of writing an output: values copied from the source while writing
// (the default), and everything loaded and saved by DCMTK's saveFile.
struct Way {
    const char* name;
    bool straightforward;
};
constexpr Way ways[] = {{"streaming", false}, {"loadingEverything", true}};

void runJob(RunFixture& run, bool straightforward) {
    AnonymizationJob job(run.parameters);
    job.setStraightforward(straightforward);
    job.run();
}

DicomContent withPixels(DicomContent content) {
    content.pixelBytes = 8192;  // above DCMTK's read limit: copied from the source
    return content;
}

}  // namespace

TEST(SafeSavingTest, ReplacingAFileKeepsItsModeAndOwner) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct Case {
        const char* name;
        bool inPlace;   // the input is replaced; otherwise another file, out.dcm
        bool existing;  // the output exists before the run
        // Owner, group and mode of the existing output (the input, in place).
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool unprivileged;  // run by "nobody" instead of root
        uid_t expectedOwner;
        gid_t expectedGroup;
        mode_t expectedMode;
    } cases[] = {
        {"inPlaceOtherOwner", true, true, nobody, nobody, 0600, false, nobody, nobody, 0600},
        {"otherFileOtherOwner", false, true, nobody, nobody, 0640, false, nobody, nobody, 0640},
        {"inPlaceOwnFile", true, true, nobody, nobody, 0600, true, nobody, nobody, 0600},
        // The group cannot be kept: its bits would grant the run's own group.
        {"foreignGroup", false, true, ::geteuid(), 4242, 0664, true, nobody, nobody, 0604},
        // A new output is made as the umask says.
        {"newOutput", false, false, 0, 0, 0, false, ::geteuid(), ::getegid(), 0666 & ~mask},
    };
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + " " + c.name);
            TempDir dir;
            fs::permissions(dir.path(), fs::perms::all);
            const fs::path input = dir / "in.dcm";
            const fs::path output = c.inPlace ? input : dir / "out.dcm";
            writeDicom(input, withPixels(patientFile("p1")));
            if (c.existing) {
                if (!c.inPlace) writeDicom(output, patientFile("mine"));
                ASSERT_EQ(::chown(output.c_str(), c.owner, c.group), 0);
                ASSERT_EQ(::chmod(output.c_str(), c.mode), 0);
            }
            auto save = [&] {
                RunFixture run(input.string(), output.string());
                run.parameters.singleFile = 1;
                run.parameters.overwriteExisting = 1;
                runJob(run, way.straightforward);
                return run.reportsOf(FileSucceeded).size() == 1;
            };
            EXPECT_TRUE(c.unprivileged ? runUnprivileged(save) : save());
            EXPECT_EQ(patientIdOf(output), "0000001");
            struct stat st {};
            ASSERT_EQ(::stat(output.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.expectedOwner);
            EXPECT_EQ(st.st_gid, c.expectedGroup);
            EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
        }
    }
}

TEST(SafeSavingTest, ReplacesFilesWhoseNamesAreAsLongAsAFolderTakes) {
    const std::string name(255, 'n');
    struct Case {
        const char* name;
        bool inPlace;  // single file over itself; otherwise folder mode over an earlier output
    } cases[] = {{"inPlace", true}, {"folderMode", false}};
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + " " + c.name);
            TempDir dir;
            fs::create_directories(dir / "in");
            fs::create_directories(dir / "out");
            writeDicom(dir / "in" / name, withPixels(patientFile("p1")));
            writeDicom(dir / "out" / name, patientFile("mine"));
            const fs::path output = c.inPlace ? dir / "in" / name : dir / "out" / name;
            RunFixture run(c.inPlace ? output.string() : (dir / "in").string(),
                           c.inPlace ? output.string() : (dir / "out").string());
            run.parameters.singleFile = c.inPlace;
            run.parameters.overwriteExisting = 1;
            runJob(run, way.straightforward);
            EXPECT_EQ(run.textsOf(ReportInfo).back(), "File saved to '" + output.string() + "'");
            EXPECT_EQ(patientIdOf(output), "0000001");
            EXPECT_EQ(filesIn(output.parent_path()), std::set<std::string>{name});
        }
    }
}

TEST(SafeSavingTest, LeftoverTemporariesAreNotTakenAsInput) {
    TempDir dir;
    // A temporary as a killed run leaves it, whole.
    std::string leftover;
    std::FILE* file = obscurion::platform::openUniqueFile(dir.str(), leftover);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    writeDicom(leftover, patientFile("p1"));
    // Every other file is taken, hidden ones too.
    const std::vector<std::string> taken = {"IMG1", ".hidden", ".obscurion-notes.tmp",
                                            fs::path(leftover).filename().string() + ".dcm"};
    for (const std::string& name : taken) writeDicom(dir / name, patientFile("p1"));
    RunFixture run(dir.str(), dir.str());
    AnonymizationJob job(run.parameters);
    job.collectFiles();
    std::set<std::string> collected;
    for (const FileEntry& e : job.fileList()) collected.insert(e.name);
    EXPECT_EQ(collected, std::set<std::string>(taken.begin(), taken.end()));
}

// Two runs into one folder: the other run's output appears after this run has
// chosen its target and before its output is in place.
TEST(SafeSavingTest, AnOutputAppearingMeanwhileIsNeverReplacedWithoutOverwriting) {
    struct Case {
        const char* name;
        bool singleFile;
        bool inPlace;
        std::vector<std::string> appearing;  // made between the choice and the write
        std::string written;                 // where the output goes; empty: the save fails
        std::string failedTarget;
    } cases[] = {
        {"folderTarget", false, false, {"out/IMG1"}, "out/IMG1.bak", ""},
        {"folderTargetAndBak", false, false, {"out/IMG1", "out/IMG1.bak"}, "", "out/IMG1.bak"},
        {"singleFileTarget", true, false, {"out/IMG1"}, "out/IMG1.bak", ""},
        {"inPlaceBak", true, true, {"in/IMG1.bak"}, "", "in/IMG1.bak"},
    };
    for (const Way& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + " " + c.name);
            TempDir dir;
            fs::create_directories(dir / "in");
            fs::create_directories(dir / "out");
            writeDicom(dir / "in" / "IMG1", withPixels(patientFile("p1")));
            const std::string input = (c.singleFile ? dir / "in" / "IMG1" : dir / "in").string();
            const std::string output = c.inPlace      ? input
                                       : c.singleFile ? (dir / "out" / "IMG1").string()
                                                      : (dir / "out").string();
            RunFixture run(input, output);
            run.parameters.singleFile = c.singleFile;
            AnonymizationJob job(run.parameters);
            job.setStraightforward(way.straightforward);
            job.collectFiles();
            const FileEntry entry = job.fileList().at(0);
            DcmFileFormat fileFormat;
            ASSERT_TRUE(fileFormat.loadFile(entry.path.c_str()).good());
            if (way.straightforward) fileFormat.getDataset()->loadAllDataIntoMemory();
            fileFormat.getDataset()->putAndInsertString(DCM_PatientID, "saved");

            const OutputTarget target = job.outputTarget(entry);
            for (const std::string& name : c.appearing) writeDicom(dir / name, patientFile("mine"));
            const OFCondition saved = job.saveOutput(&fileFormat, entry, target);

            if (!c.written.empty()) {
                EXPECT_TRUE(saved.good());
                EXPECT_EQ(saved.text(), "File saved to '" + (dir / c.written).string() + "'");
                EXPECT_EQ(patientIdOf(dir / c.written), "saved");
            } else {
                EXPECT_TRUE(saved.bad());
                EXPECT_EQ(saved.text(), "Can't save file to '" + (dir / c.failedTarget).string() +
                                            "': File exists.");
            }
            for (const std::string& name : c.appearing) EXPECT_EQ(patientIdOf(dir / name), "mine");
            std::set<std::string> expected = {"in/IMG1"};
            expected.insert(c.appearing.begin(), c.appearing.end());
            if (!c.written.empty()) expected.insert(c.written);
            std::set<std::string> present;
            for (const char* folder : {"in", "out"}) {
                for (const std::string& name : filesIn(dir / folder))
                    present.insert(std::string(folder) + "/" + name);
            }
            EXPECT_EQ(present, expected);
        }
    }
}

// Placement itself, for a file without a name until it is placed and for one
// with a temporary name (file systems without unnamed files).
TEST(SafeSavingTest, PlacingANewFileReplacesOnlyWhenAllowed) {
    using obscurion::platform::Placement;
    enum class There { nothing, file, folder };
    struct Case {
        const char* name;
        There there;  // at the target before placing
        bool replace;
        Placement expected;
        std::string targetContent;  // afterwards; empty for a folder
    } cases[] = {
        {"newWithoutReplacing", There::nothing, false, Placement::placed, "new"},
        {"newReplacing", There::nothing, true, Placement::placed, "new"},
        {"existingKept", There::file, false, Placement::targetExists, "old"},
        {"existingReplaced", There::file, true, Placement::placed, "new"},
        {"folderKept", There::folder, false, Placement::targetExists, ""},
        {"folderNeverReplaced", There::folder, true, Placement::failed, ""},
    };
    for (const bool named : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(named ? "named " : "unnamed ") + c.name);
            TempDir dir;
            const fs::path target = dir / "target";
            if (c.there == There::file) writeBytes(target, "old");
            if (c.there == There::folder) fs::create_directories(target);
            obscurion::platform::NewFile file;
            if (named) {
                file.file = obscurion::platform::openUniqueFile(dir.str(), file.temporary);
            } else {
                file = obscurion::platform::openNewFile(dir.str()).value();
            }
            ASSERT_NE(file.file, nullptr);
            ASSERT_GE(std::fputs("new", file.file), 0);
            ASSERT_EQ(std::fflush(file.file), 0);
            EXPECT_EQ(obscurion::platform::placeNewFile(file, target.string(), c.replace),
                      c.expected);
            std::fclose(file.file);
            obscurion::platform::discardNewFile(file);
            if (c.there == There::folder) {
                EXPECT_TRUE(fs::is_directory(target));
                EXPECT_TRUE(fs::is_empty(target));
            } else {
                EXPECT_EQ(readBytes(target), c.targetContent);
            }
            EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"target"});
        }
    }
}
