// Outputs on file systems that lack what ext4 offers (unnamed files, hard
// links, a rename that never replaces, renaming or removing an open file),
// and through links swapped in while a run writes. The platform layer's
// seam makes the calls fail as FAT, exFAT or SMB make them fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "JobTestSupport.h"
#include "Platform.h"

using namespace testing_support;
namespace fs = std::filesystem;
using obscurion::platform::FileCall;

namespace {

mode_t umaskNow() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// What each kind of file system answers, as the calls made on it fail.
struct FileSystem {
    const char* name;
    std::vector<std::tuple<FileCall, int, int>> failing;  // call, errno, how many times
};
const FileSystem fileSystems[] = {
    // No unnamed files, and no open file renamed or removed (SMB).
    {"smb",
     {{FileCall::unnamedFile, EOPNOTSUPP, 1000},
      {FileCall::renameNoReplace, EBUSY, 1},
      {FileCall::rename, EBUSY, 1},
      {FileCall::unlink, EBUSY, 1}}},
    // No unnamed files, no rename that never replaces, no hard links (FAT,
    // exFAT through FUSE).
    {"fat",
     {{FileCall::unnamedFile, EOPNOTSUPP, 1000},
      {FileCall::renameNoReplace, EINVAL, 1000},
      {FileCall::link, EPERM, 1000}}},
};

// Makes the calls fail for the object's life.
class Failing {
  public:
    explicit Failing(const FileSystem& system) {
        for (const auto& [call, error, times] : system.failing)
            obscurion::platform::failNextCalls(call, error, times);
    }
    ~Failing() {
        for (int call = 0; call < static_cast<int>(FileCall::count); ++call)
            obscurion::platform::failNextCalls(static_cast<FileCall>(call), 0, 0);
    }
};

}  // namespace

// Every way of placing an output, on each file system: written where it
// belongs, nothing replaced without overwriting, no temporary left behind.
TEST(FileSystemTest, OutputsArePlacedWithoutReplacingOnEveryFileSystem) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;  // in out/ before the run
        bool overwrite;
        std::string written;  // where the output goes; empty: the save fails
    } cases[] = {
        {"new", {}, false, "IMG1"},
        {"existingGoesToBak", {"IMG1"}, false, "IMG1.bak"},
        {"existingAndBakKept", {"IMG1", "IMG1.bak"}, false, ""},
        {"existingReplaced", {"IMG1"}, true, "IMG1"},
    };
    for (const FileSystem& system : fileSystems) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(system.name) + " " + c.name);
            TempDir dir;
            fs::create_directories(dir / "in");
            fs::create_directories(dir / "out");
            writeDicom(dir / "in" / "IMG1", patientFile("p1"));
            for (const std::string& name : c.existing)
                writeDicom(dir / "out" / name, patientFile("mine"));
            RunFixture run((dir / "in").string(), (dir / "out").string());
            run.parameters.overwriteExisting = c.overwrite;
            {
                const Failing failing(system);
                run.run();
            }
            std::set<std::string> expected(c.existing.begin(), c.existing.end());
            if (c.written.empty()) {
                EXPECT_EQ(run.textsOf(ReportError).back(), "Can't save file to '" +
                                                               (dir / "out" / "IMG1.bak").string() +
                                                               "': File exists.");
            } else {
                EXPECT_EQ(run.textsOf(ReportInfo).back(),
                          "File saved to '" + (dir / "out" / c.written).string() + "'");
                EXPECT_EQ(patientIdOf(dir / "out" / c.written), "0000001");
                expected.insert(c.written);
                struct stat st {};
                ASSERT_EQ(::stat((dir / "out" / c.written).c_str(), &st), 0);
                if (c.existing.empty()) {
                    EXPECT_EQ(st.st_mode & 0777, 0666 & ~umaskNow());
                }
            }
            for (const std::string& name : c.existing) {
                if (name != c.written) {
                    EXPECT_EQ(patientIdOf(dir / "out" / name), "mine") << name;
                }
            }
            EXPECT_EQ(filesIn(dir / "out"), expected);
        }
    }
}

// A named temporary is its owner's alone while it is written, whatever the
// umask; it goes when its output fails, and a killed run's goes at the next
// run, even where an open file cannot be removed.
TEST(FileSystemTest, TemporariesArePrivateAndNeverLeftBehind) {
    for (const FileSystem& system : fileSystems) {
        SCOPED_TRACE(system.name);
        TempDir dir;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out" / "IMG2");  // a folder where a file should go
        writeDicom(dir / "in" / "IMG1", patientFile("p1"));
        writeDicom(dir / "in" / "IMG2", patientFile("p2"));
        // What a killed run left.
        std::string leftover;
        std::FILE* left = obscurion::platform::openUniqueFile((dir / "out").string(), leftover);
        ASSERT_NE(left, nullptr);
        std::fclose(left);

        const mode_t mask = ::umask(0);
        std::set<mode_t> modesWhileWritten;
        std::function<void()> look = [&] {
            for (const auto& e : fs::directory_iterator(dir / "out")) {
                if (!obscurion::platform::isTemporaryName(e.path().filename())) continue;
                if (e.path().string() == leftover) continue;
                struct stat st {};
                if (::stat(e.path().c_str(), &st) == 0) modesWhileWritten.insert(st.st_mode & 0777);
            }
        };
        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.parameters.overwriteExisting = 1;
        {
            const Failing failing(system);
            // Looked at as each output is about to be placed.
            obscurion::platform::beforeNextCall(FileCall::renameNoReplace, look);
            obscurion::platform::beforeNextCall(FileCall::rename, look);
            run.run();
        }
        ::umask(mask);
        EXPECT_EQ(modesWhileWritten, std::set<mode_t>{0600});
        EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
        EXPECT_EQ(run.textsOf(ReportError).back(),
                  "Can't save file to '" + (dir / "out" / "IMG2").string() + "': Is a directory.");
        EXPECT_EQ(filesIn(dir / "out"), (std::set<std::string>{"IMG1", "IMG2"}));
        EXPECT_TRUE(fs::is_empty(dir / "out" / "IMG2"));
    }
}

// The output folder, or a sub-folder made in it, replaced by a link to
// another folder while a run writes: no output goes through the link.
TEST(FileSystemTest, LinksSwappedInDuringARunLeadNoOutputOutside) {
    struct Case {
        const char* name;
        bool keepSubfolders;
        std::string swapped;  // below the test's folder: replaced by a link to "elsewhere"
        int atFile;           // the swap comes as this file's output is opened
        // Where the outputs are afterwards, below the test's folder, and
        // how many files fail.
        std::set<std::string> outputs;
        std::size_t failures;
    } cases[] = {
        // The folder is open by then: both outputs go into it, under its new name.
        {"outputFolder", false, "out", 2, {"out.old/IMG1", "out.old/IMG2"}, 0},
        // The sub-folder is open by then: the output goes into it; the next
        // file finds the link and fails.
        {"subFolder", true, "out/a", 1, {"out/a.old/IMG1"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "in" / "a");
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "elsewhere");
        writeDicom(dir / "in" / "a" / "IMG1", patientFile("p1"));
        writeDicom(dir / "in" / "a" / "IMG2", patientFile("p2"));
        const fs::path swapped = dir / c.swapped;
        auto swap = [&] {
            fs::rename(swapped, swapped.string() + ".old");
            fs::create_directory_symlink(dir / "elsewhere", swapped);
        };
        // The hook of one call is set again by that call's hook until the file's turn.
        int file = 0;
        std::function<void()> hook = [&] {
            if (++file == c.atFile) {
                swap();
            } else {
                obscurion::platform::beforeNextCall(FileCall::unnamedFile, hook);
            }
        };
        obscurion::platform::beforeNextCall(FileCall::unnamedFile, hook);
        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.parameters.keepSubfolders = c.keepSubfolders;
        run.parameters.workers = 1;
        run.run();
        obscurion::platform::beforeNextCall(FileCall::unnamedFile, nullptr);

        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        std::set<std::string> outputs;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            const std::string relative = fs::relative(e.path(), dir.path()).string();
            if (e.is_regular_file() && !e.is_symlink() && !relative.starts_with("in/"))
                outputs.insert(relative);
        }
        EXPECT_EQ(outputs, c.outputs);
        EXPECT_EQ(run.reportsOf(FileFailed).size(), c.failures);
        if (c.failures > 0) {
            EXPECT_EQ(run.textsOf(ReportError).back(), "Can't save file to '" +
                                                           (dir / "out" / "a" / "IMG2").string() +
                                                           "': Not a directory.");
        }
    }
}

// The counts of how outputs were written count the outputs placed: one the
// file system refuses at its placement is none of them.
TEST(FileSystemTest, WriteCountsCountOnlyPlacedOutputs) {
    TempDir dir;
    fs::create_directories(dir / "in");
    writeDicom(dir / "in" / "a.dcm", patientFile("p1"));
    writeDicom(dir / "in" / "b.dcm", patientFile("p2"));
    fs::create_directories(dir / "out");
    RunFixture run((dir / "in").string(), (dir / "out").string());
    WriteCounts counts;
    run.parameters.writeCounts = &counts;
    AnonymizationJob job(run.parameters);
    {
        const Failing full({"full", {{FileCall::link, ENOSPC, 1}}});
        job.run();
    }
    EXPECT_EQ(filesIn(dir / "out").size(), 1u);
    EXPECT_EQ(counts.direct + counts.encoded, 1);
}

// The pixel data copied into an output from its source: through the system
// where both ends sit alike in their pages, through memory where they do
// not (the usual case: an output a few bytes shorter than its source), in
// pieces larger than the memory copy's.
TEST(FileSystemTest, ARangeIsAppendedWholeWhereverItsEndsSitInTheirPages) {
    TempDir dir;
    std::string source(3 * 1024 * 1024 + 777, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path sourcePath = dir / "source";
    writeBytes(sourcePath, source);
    const struct {
        std::size_t written;  // bytes in the output before the range
        std::size_t offset;   // where the range begins in the source
        std::size_t length;
    } cases[] = {
        {854, 854, source.size() - 854},          // the same place in the page
        {4096, 8192, 2 * 1024 * 1024},            // both on a page's edge
        {759, 854, source.size() - 854},          // 95 bytes shorter before it
        {1, 4095, 10},                            // within a page
        {5000, 100, 1024 * 1024 + 1},             // just past one piece
        {0, source.size() - 3, 3},                // the source's last bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " " << c.offset << " " << c.length);
        const fs::path outputPath = dir / "output";
        std::FILE* output = std::fopen(outputPath.c_str(), "wb");
        ASSERT_NE(output, nullptr);
        const std::string before(c.written, 'h');
        ASSERT_EQ(std::fwrite(before.data(), 1, before.size(), output), before.size());
        const int from = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(from, 0);
        EXPECT_TRUE(obscurion::platform::appendFileRange(from, c.offset, c.length, output));
        ::close(from);
        ASSERT_EQ(std::fwrite("t", 1, 1, output), 1u);  // what follows goes after it
        ASSERT_EQ(std::fclose(output), 0);
        EXPECT_TRUE(readBytes(outputPath) == before + source.substr(c.offset, c.length) + "t");
    }
    // A range that runs past the source's end is not copied whole.
    std::FILE* output = std::fopen((dir / "short").c_str(), "wb");
    ASSERT_NE(output, nullptr);
    const int from = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(obscurion::platform::appendFileRange(from, source.size() - 10, 20, output));
    ::close(from);
    std::fclose(output);
}
