// A run again over the same input into the same place: an output already
// there with exactly the bytes the run would write is the file's output. It
// is left as it is, counted as anonymized, and no ".bak" is made of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "JobTestSupport.h"
#include "ProfileTestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link gives its own inode and not that of the file it points to. A path
// that does not exist gives 0.
ino_t inodeOf(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Counts newline characters, so a last line without one is not counted, and a file that cannot be
// opened gives 0. For the mapping below, two files a run make 1 + 3 * 2 = 7 lines after the third
// round: one line on top and a row per file and run, appended to what is there.
std::size_t lineCount(const fs::path& file) {
    std::ifstream in(file);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Compared with whole report texts, so it must match the job's wording to the last character.
constexpr const char* LeftAsItIs =
    "The output in place holds the same bytes; it was left as it is.";

}  // namespace

TEST(ReRunTest, AnOutputAlreadyInPlaceIsTheFilesOutputAndNoBakIsMade) {
    const struct {
        const char* what;
        bool singleFile;
        bool inPlace;  // single file: the output is the input
        bool keepSubfolders;
        bool profile;
        // An empty set means that the names are not known beforehand. The first round's names are
        // then only held against those of the later rounds.
        std::set<std::string> files;  // in out/ (in/ when in place) after every run
    } cases[] = {
        {"a folder", false, false, false, false, {"IMG1", "IMG2"}},
        {"a folder, sub-folders kept", false, false, true, false, {"a/IMG1", "a/IMG2"}},
        {"a folder with the profile", false, false, false, true, {}},
        {"one file into another", true, false, false, false, {"IMG1"}},
        {"one file in place (to its .bak)", true, true, false, false, {"IMG1", "IMG1.bak"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "in" / "a");
        fs::create_directories(dir / "out");
        if (c.profile) {
            PhiFile phi;
            ASSERT_TRUE(
                phi.file.saveFile((dir / "in" / "a" / "IMG1").c_str(), EXS_LittleEndianExplicit)
                    .good());
        } else {
            writeDicom(dir / "in" / "a" / "IMG1", patientFile("p1"));
            if (!c.singleFile) writeDicom(dir / "in" / "a" / "IMG2", patientFile("p2"));
        }
        const fs::path input = c.singleFile ? dir / "in" / "a" / "IMG1" : dir / "in";
        // Without overwriting, a run in place writes beside its input, to IMG1.bak. The input
        // stays as it was, so the next round starts from the same bytes.
        const fs::path output = c.inPlace      ? input
                                : c.singleFile ? dir / "out" / "IMG1"
                                               : dir / "out";
        const fs::path outputs = c.inPlace ? dir / "in" / "a" : dir / "out";
        // The number of files one run processes. The profile case has a single input too, as only
        // in/a/IMG1 is written for it.
        const std::size_t files = c.singleFile || c.profile ? 1 : 2;
        std::set<std::string> first;
        std::vector<ino_t> inodes;
        // The second round meets the outputs of a run that wrote them, the third those of a run
        // that left them. Both must behave alike.
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            RunFixture run(input.string(), output.string());
            run.parameters.singleFile = c.singleFile;
            run.parameters.keepSubfolders = c.keepSubfolders;
            run.parameters.basicProfile = c.profile;
            // The key and the mapping lie outside the input and output folders and outlast the
            // rounds. The profile's new UIDs depend on the key, so a new key in each round would
            // give other bytes and the outputs would no longer match.
            run.parameters.uidKeyFile = (dir / "obscurion.key").string();
            run.parameters.mappingFile = (dir / "map.csv").string();
            run.run();
            ASSERT_EQ(run.reportsOf(FileSucceeded).size(), files)
                << ::testing::PrintToString(run.textsOf(ReportError));
            EXPECT_EQ(run.reportsOf(FileFailed).size(), 0u);
            // Each run after the first says it left the outputs.
            const auto infos = run.textsOf(ReportInfo);
            // With two files this expects 0 such reports in round 1 and 2 in each later round, one
            // per output.
            EXPECT_EQ(static_cast<std::size_t>(std::count(infos.begin(), infos.end(), LeftAsItIs)),
                      round == 1 ? 0u : files);
            const std::set<std::string> now = fileNamesBelow(outputs);
            if (round == 1) {
                first = now;
                if (!c.files.empty()) {
                    EXPECT_EQ(now, c.files);
                }
                // The set is sorted, so the inodes stand in name order and can be compared
                // position by position with those of a later round. Equal bytes alone would not
                // show whether an output was written anew; a new file put in its place shows as
                // another inode.
                for (const std::string& f : now) inodes.push_back(inodeOf(outputs / f));
            } else {
                EXPECT_EQ(now, first);
                std::vector<ino_t> again;
                for (const std::string& f : now) again.push_back(inodeOf(outputs / f));
                EXPECT_EQ(again, inodes) << "an output was replaced";
            }
            // The mapping gets each file's row, naming where its output is.
            EXPECT_EQ(lineCount(dir / "map.csv"), 1 + round * files);
        }
        // In place, the folder holds the input as well as its .bak, hence 2. For the profile this
        // is the one check on how many outputs there are, since its names are not listed.
        EXPECT_EQ(first.size(), c.inPlace ? 2u : files);
    }
}

// A first run into a folder of its own yields the bytes the job makes of this input. They are then
// laid out in the real output folder, once behind a link and once under the .bak name, before the
// run that is tested.
TEST(ReRunTest, OnlyARegularFileOfTheSameBytesCountsAsTheOutput) {
    const struct {
        const char* what;
        bool link;            // out/IMG1 is a link to a file of the output's bytes
        bool other;           // out/IMG1 holds other bytes, out/IMG1.bak the output's
        const char* written;  // where the second run's output is
        std::set<std::string> files;
    } cases[] = {
        {"a link to the same bytes", true, false, "IMG1.bak", {"IMG1", "IMG1.bak"}},
        {"the .bak of an earlier run, beside another file",
         false,
         true,
         "IMG1.bak",
         {"IMG1", "IMG1.bak"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        writeDicom(dir / "in" / "IMG1", patientFile("p1"));
        {
            // The inner block ends this fixture before the second one is made, so the two runs
            // share nothing but the files on disk.
            RunFixture first((dir / "in").string(), (dir / "elsewhere").string());
            fs::create_directories(dir / "elsewhere");
            first.run();
            ASSERT_EQ(first.reportsOf(FileSucceeded).size(), 1u);
        }
        if (c.link) fs::create_symlink(dir / "elsewhere" / "IMG1", dir / "out" / "IMG1");
        if (c.other) {
            // The name the run would choose first is taken by a file of another patient, which
            // sends the output to IMG1.bak, where the right bytes already lie.
            writeDicom(dir / "out" / "IMG1", patientFile("mine"));
            fs::copy_file(dir / "elsewhere" / "IMG1", dir / "out" / "IMG1.bak");
        }
        // In the link case there is no IMG1.bak yet and this is 0. It is only compared in the
        // other case.
        const ino_t before = inodeOf(dir / "out" / "IMG1.bak");
        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // The last info report names the output's place even when nothing was written, as in the
        // second case.
        EXPECT_EQ(run.textsOf(ReportInfo).back(),
                  "File saved to '" + (dir / "out" / c.written).string() + "'");
        EXPECT_EQ(fileNamesBelow(dir / "out"), c.files);
        EXPECT_EQ(readBytes(dir / "out" / c.written), readBytes(dir / "elsewhere" / "IMG1"));
        const auto infos = run.textsOf(ReportInfo);
        // The link leads to the right bytes and still does not count as the output, so the report
        // must be missing there and a real IMG1.bak gets written.
        const bool left = std::count(infos.begin(), infos.end(), LeftAsItIs) == 1;
        EXPECT_EQ(left, c.other);
        if (c.other) {
            EXPECT_EQ(inodeOf(dir / "out" / "IMG1.bak"), before);
        } else {
            // The link must still be a link, neither replaced by the output nor removed.
            EXPECT_TRUE(fs::is_symlink(dir / "out" / "IMG1"));
        }
    }
}
