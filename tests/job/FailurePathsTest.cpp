// What a file that fails late leaves: an output that fails its leak check or
// whose mapping row cannot be written never replaces anything, in place or
// over an earlier output; temporaries that a killed run left go with the
// next run; a folder that cannot be read counts as a failed file; an output
// folder inside the input folder is not read as input; outputs never leave
// the output folder through a link.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "JobTestSupport.h"
#include "MappingFile.h"
#include "Platform.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A source whose patient's name part "Quixote" stays in the bytes of an
// attribute that neither the rules nor the profile change, where no mask
// reaches: its output fails the leak check.
DicomContent leakyFile() {
    DicomContent content = patientFile("PID-1", "Quixote^Alonso");
    // "Quixote " in the hexadecimal digits of an OB value.
    content.attributes.push_back({DCM_ICCProfile, "51\\75\\69\\78\\6f\\74\\65\\20"});
    content.pixelBytes = 64;
    return content;
}

DicomContent cleanFile() {
    DicomContent content = patientFile("PID-2", "Panza^Sancho");
    content.pixelBytes = 64;
    return content;
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
}

int countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// Runs the job in a child process whose files may not grow beyond
// `maxFileBytes` (0: no limit), so that a write past it fails as on a full
// disk; answers whether the child ran to the end.
bool runWithFileSizeLimit(RunFixture& run, rlim_t maxFileBytes) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        if (maxFileBytes > 0) {
            const rlimit limit{maxFileBytes, maxFileBytes};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        }
        run.run();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FailurePaths, AFailingOutputNeverReplacesTheInputOrAnEarlierOutput) {
    enum class Failure { leak, mappingRow };
    const struct {
        const char* name;
        Failure failure;
        bool singleFile;
        bool inPlace;  // otherwise over an earlier output in another folder
    } cases[] = {
        {"leak, in place, one file", Failure::leak, true, true},
        {"leak, in place, folder", Failure::leak, false, true},
        {"leak, over an earlier output", Failure::leak, false, false},
        {"mapping row, in place, one file", Failure::mappingRow, true, true},
        {"mapping row, in place, folder", Failure::mappingRow, false, true},
        {"mapping row, over an earlier output", Failure::mappingRow, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "in");
        writeDicom(dir / "in" / "a.dcm", c.failure == Failure::leak ? leakyFile() : cleanFile());
        const fs::path target = c.inPlace ? dir / "in" / "a.dcm" : dir / "out" / "a.dcm";
        if (!c.inPlace) {
            fs::create_directories(dir / "out");
            writeBytes(target, "an earlier output");
        }
        const std::string before = readBytes(target);

        RunFixture run(
            c.singleFile ? (dir / "in" / "a.dcm").string() : (dir / "in").string(),
            c.singleFile ? target.string() : (c.inPlace ? dir / "in" : dir / "out").string());
        run.parameters.singleFile = c.singleFile;
        run.parameters.overwriteExisting = 1;
        rlim_t limit = 0;
        if (c.failure == Failure::leak) {
            run.parameters.basicProfile = 1;
            run.parameters.uidKeyFile = (dir / "obscurion.key").string();
        } else {
            // A mapping already past the size a file may reach: its next
            // row fails as on a full disk, while the small output fits.
            const fs::path mapping = dir / "mapping.csv";
            writeBytes(mapping, std::string(MappingHeader) + std::string(30000, 'x') + "\n");
            ::chmod(mapping.c_str(), 0600);
            run.parameters.mappingFile = mapping.string();
            limit = 20000;
        }
        ASSERT_TRUE(runWithFileSizeLimit(run, limit));

        EXPECT_EQ(readBytes(target), before) << "what was at the target was replaced";
        EXPECT_EQ(namesIn(target.parent_path()), std::set<std::string>{"a.dcm"})
            << "something was left beside it";
        if (c.failure == Failure::mappingRow) {
            const std::string mapping = readBytes(dir / "mapping.csv");
            EXPECT_EQ(mapping.back(), '\n') << "a row was left cut";
        }
    }
}

TEST(FailurePaths, ACheckedFileIsPlacedAndFailingFilesLeaveNothingBehind) {
    // The child's report record is not ours: what it leaves on disk tells.
    TempDir dir;
    fs::create_directories(dir / "in");
    writeDicom(dir / "in" / "leaky.dcm", leakyFile());
    writeDicom(dir / "in" / "clean.dcm", cleanFile());
    RunFixture run((dir / "in").string(), (dir / "out").string());
    fs::create_directories(dir / "out");
    run.parameters.basicProfile = 1;
    run.parameters.uidKeyFile = (dir / "obscurion.key").string();
    run.run();
    EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
    EXPECT_EQ(
        countOf(run.textsOf(ReportError),
                "Identifying value left in ICCProfile (0028,2000); the output was not written."),
        1);
    // With the profile the output is named by its new SOP Instance UID.
    const std::set<std::string> names = namesIn(dir / "out");
    ASSERT_EQ(names.size(), 1u);
    const fs::path written = dir / "out" / *names.begin();
    EXPECT_EQ(*names.begin(), readAttribute(written, DCM_SOPInstanceUID).value + ".dcm");
    EXPECT_EQ(readAttribute(written, DCM_PatientName).value, "Anonymized");
}

TEST(FailurePaths, TemporariesThatAKilledRunLeftGoWithTheNextRunOnly) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    writeDicom(dir / "in" / "a.dcm", cleanFile());
    // Left by killed runs, in the input and the output folder.
    const fs::path staleIn = dir / "in" / ".obscurion-00000000000000a1.tmp";
    const fs::path staleOut = dir / "out" / ".obscurion-00000000000000b2.tmp";
    // Held by a process that is still running.
    const fs::path held = dir / "out" / ".obscurion-00000000000000c3.tmp";
    // Not of this program's form, or not a file.
    const fs::path lookalike = dir / "out" / ".obscurion-notours.tmp";
    const fs::path folder = dir / "out" / ".obscurion-00000000000000d4.tmp";
    for (const fs::path& file : {staleIn, staleOut, held, lookalike})
        writeBytes(file, "Quixote^Alonso");
    fs::create_directories(folder);
    const int holder = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.run();
    ::close(holder);
    EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_FALSE(fs::exists(staleIn));
    EXPECT_FALSE(fs::exists(staleOut));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(lookalike));
    EXPECT_TRUE(fs::is_directory(folder));
}

// Makes the folders of `relative` below `root` one at a time, through open
// folders, so that paths far longer than the system takes can be built.
void makeDeepFolders(const fs::path& root, int depth, const std::string& name) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        ::mkdirat(fd, name.c_str(), 0755);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
}

TEST(FailurePaths, AFolderTheScanCannotEnterCountsAsAFailedFile) {
    TempDir dir;
    fs::create_directories(dir / "in" / "locked");
    writeDicom(dir / "in" / "a.dcm", cleanFile());
    writeDicom(dir / "in" / "locked" / "b.dcm", cleanFile());
    // Deeper than any path the system opens.
    makeDeepFolders(dir / "in", 20, std::string(250, 'd'));
    ::chmod((dir / "in" / "locked").c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "in").c_str(), 0755);

    // As root every folder is readable: the run goes as another user.
    const bool ran = runUnprivileged([&] {
        RunFixture run((dir / "in").string(), "/tmp/never-written-here");
        AnonymizationJob job(run.parameters);
        job.collectFiles();
        int failures = 0;
        bool named = false;
        for (const FileEntry& entry : job.fileList()) {
            if (entry.failure.empty()) continue;
            ++failures;
            if (entry.path == (dir / "in" / "locked").string() &&
                entry.failure == "Can't read the folder: Permission denied.")
                named = true;
        }
        return failures == 2 && named && job.fileList().size() == 3;
    });
    ::chmod((dir / "in" / "locked").c_str(), 0755);
    EXPECT_TRUE(ran);

    // The whole run counts them among its files and fails them.
    RunFixture run((dir / "in").string(), (dir / "out").string());
    fs::create_directories(dir / "out");
    run.run();
    const auto finished = run.reportsOf(JobFinished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished.front().total, 3);
    EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
    EXPECT_EQ(countOf(run.textsOf(ReportError), "Can't read the folder: File name too long."), 1);
}

TEST(FailurePaths, AnOutputFolderInsideTheInputIsNotInput) {
    TempDir dir;
    fs::create_directories(dir / "in" / "out");
    writeDicom(dir / "in" / "a.dcm", cleanFile());
    RunFixture first((dir / "in").string(), (dir / "in" / "out").string());
    first.run();
    ASSERT_EQ(first.reportsOf(FileSucceeded).size(), 1u);
    RunFixture second((dir / "in").string(), (dir / "in" / "out").string());
    second.run();
    EXPECT_EQ(second.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_EQ(second.reportsOf(FileFailed).size(), 0u);
    // The second run finds its own output in place: no ".bak" of it.
    EXPECT_EQ(namesIn(dir / "in" / "out"), (std::set<std::string>{"a.dcm"}));
}

TEST(FailurePaths, AnOutputNeverLeavesTheOutputFolderThroughALink) {
    TempDir dir;
    fs::create_directories(dir / "in" / "a");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    writeDicom(dir / "in" / "a" / "IMG1", cleanFile());
    fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "a");
    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.parameters.keepSubfolders = 1;
    run.run();
    EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
