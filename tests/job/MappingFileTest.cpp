// The mapping file on its own: runs writing one mapping at once, files that
// are not to be written, and rows that cannot be written whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "MappingFile.h"
#include "PrivateFile.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The file's text split at line ends; a last line without its end is kept.
std::vector<std::string> splitLines(const std::string& text) {
    // A line end closes a line and does not open another: "a\nb\n" and "a\nb" both give two lines,
    // and an empty text gives none. Tests that need the last line end must check for it
    // themselves.
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The values contain no comma, quote or line end, so lineOf() can join them as they are. The
// padding lengthens only the input path, to make a row as long as a test needs.
MappingRow rowOf(const std::string& patient, const std::string& padding = "") {
    MappingRow row;
    row.originalPatientId = patient;
    row.newPatientId = "new-" + patient;
    row.originalStudyUid = "1.2.3";
    row.newStudyUid = "9.8.7";
    row.inputPath = "/in/" + patient + padding;
    row.outputPath = "/out/" + patient;
    return row;
}

// The line expected in the file for a row, without its line end. It does no quoting, so it suits
// only rows with plain values such as those of rowOf().
std::string lineOf(const MappingRow& row) {
    return row.originalPatientId + ',' + row.newPatientId + ',' + row.originalStudyUid + ',' +
           row.newStudyUid + ',' + row.inputPath + ',' + row.outputPath;
}

unsigned modeOf(const fs::path& file) {
    struct stat st {};
    // For a file that is not there the answer is ~0u, which no mode masked with 07777 can equal,
    // so a missing file cannot pass a comparison.
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Runs `body` in a child process; answers its result, or false when it did
// not end normally.
bool inChild(const std::function<bool()>& body) {
    const pid_t child = ::fork();
    // _exit() ends the child without running exit handlers or flushing buffers copied from the
    // test program. A failed EXPECT in the child would not reach the parent, so the body has to
    // return its verdict.
    if (child == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    // Checked from left to right: after a failed fork `child` is -1 and waitpid() is not called,
    // and the exit status is looked at only when the child ended by itself.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(MappingFileTest, TwoRunsWritingOneNewMappingAtOnceWriteOneHeaderAndWholeRows) {
    // A clash between the runs depends on timing, so one trial proves little. Many trials, each
    // with a new folder, give it a fair chance to happen.
    constexpr int Trials = 100;
    constexpr int RowsEach = 20;
    for (int trial = 0; trial < Trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TempDir dir;
        fs::create_directories(dir / "out");
        const fs::path mapping = dir / "map.csv";

        // Both runs wait for the pipe to close, then start together.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> runs;
        for (const char* run : {"a", "b"}) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(start[1]);
                char c;
                // Nothing is written to the pipe. read() blocks while a write end is open anywhere
                // and returns 0 once the last one is closed. The child had to close its own copy
                // above, or it would wait for itself; the parent closes its copy only after both
                // forks.
                while (::read(start[0], &c, 1) > 0) {
                }
                // Made after the fork, so each run opens the file for itself as two separate
                // programs would, and shares no descriptor with the other.
                MappingFile file;
                bool ok = file.open(mapping.string(), (dir / "out").string(), false).good();
                for (int i = 0; ok && i < RowsEach; ++i)
                    ok = file.addRow(rowOf(run + std::to_string(i), std::string(200, 'x'))).good();
                ::_exit(ok ? 0 : 1);
            }
            runs.push_back(child);
        }
        ::close(start[0]);
        ::close(start[1]);
        for (const pid_t child : runs) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        const std::string text = readBytes(mapping);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const std::vector<std::string> lines = splitLines(text);
        // One header and 2 * 20 rows make 41 lines. A second header or a row torn in two would
        // raise the count.
        ASSERT_EQ(lines.size(), 1u + 2 * RowsEach);
        EXPECT_EQ(lines[0] + '\n', MappingHeader);
        std::map<std::string, int> seen;
        // The rows of the two runs may be mixed in any order, so lines are counted, not compared
        // by place. A lost row counts 0 and a doubled one 2, and a damaged one is not found under
        // its expected text.
        for (std::size_t i = 1; i < lines.size(); ++i) ++seen[lines[i]];
        for (const char* run : {"a", "b"}) {
            for (int i = 0; i < RowsEach; ++i)
                EXPECT_EQ(seen[lineOf(rowOf(run + std::to_string(i), std::string(200, 'x')))], 1);
        }
        // One failing trial tells enough; the rest would only repeat its messages.
        if (HasFailure()) return;
    }
}

TEST(MappingFileTest, OnlyAMissingOrEmptyFileOrAMappingWithNoOtherNameIsWritten) {
    const std::string mapping = std::string(MappingHeader) + "p0,new-p0,1.2,9.8,/in/p0,/out/p0\n";
    const std::string notAMapping = "' is not a mapping of this program: it is left as it is.";
    const std::string otherNames = "' has other names (hard links): it is not written.";
    const struct {
        const char* name;
        bool dicom;           // a DICOM file, in place of `content`
        const char* content;  // nullptr: no file
        const char* linkAt;   // another name given to the file, below the folder
        // Each text begins with the quote that closes the path in the message, as the test puts
        // "The mapping file '" and the path before it.
        std::string error;    // after the mapping's path; empty: accepted
    } cases[] = {
        {"missing", false, nullptr, nullptr, ""},
        {"empty", false, "", nullptr, ""},
        {"aMapping", false, mapping.c_str(), nullptr, ""},
        {"aDicomFile", true, nullptr, nullptr, notAMapping},
        {"aCsvWithAnotherHeader", false, "name,value\na,b\n", nullptr, notAMapping},
        {"theHeaderCutShort", false, "original_patient_id,new_pat", nullptr, notAMapping},
        {"aMappingLinkedElsewhere", false, mapping.c_str(), "elsewhere/other.csv", otherNames},
        {"aMappingLinkedIntoTheOutputs", false, mapping.c_str(), "out/map.csv", otherNames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "elsewhere");
        const fs::path file = dir / "map.csv";
        if (c.dicom) writeDicom(file, patientFile("p1"));
        if (c.content != nullptr) writeBytes(file, c.content);
        // Follows the writing of the file, since a hard link needs an existing one. It makes a
        // second name for the same content, so a row added to the mapping would also change the
        // other file.
        if (c.linkAt != nullptr) fs::create_hard_link(file, dir / c.linkAt);
        const bool existed = fs::exists(file);
        // Starts from a mode open to others. An accepted mapping must then come out as 0600, while
        // a refused file must still show 0644, which proves that it was not touched.
        if (existed) fs::permissions(file, fs::perms(0644));
        const std::string before = existed ? readBytes(file) : "";

        MappingFile mappingFile;
        const OFCondition opened = mappingFile.open(file.string(), (dir / "out").string(), false);
        const std::string error = opened.bad() ? opened.text() : "";
        const MappingRow row = rowOf("p1");
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            // An accepted file keeps what it held and gets the row at its end. The header is
            // written only if the file was missing or empty.
            EXPECT_TRUE(mappingFile.addRow(row).good());
            EXPECT_EQ(readBytes(file),
                      (before.empty() ? std::string(MappingHeader) : before) + lineOf(row) + '\n');
            EXPECT_EQ(modeOf(file), 0600u);
        } else {
            EXPECT_EQ(error, "The mapping file '" + file.string() + c.error);
            // After a failed open() the object takes no rows, so a caller that overlooks the error
            // still cannot change the file.
            EXPECT_TRUE(mappingFile.addRow(row).bad());
            EXPECT_EQ(readBytes(file), before);
            EXPECT_EQ(modeOf(file), 0644u);
        }
    }
}

TEST(MappingFileTest, ARowThatCannotBeWrittenWholeLeavesNothingOfItself) {
    // The system lets a write go only so many bytes past the file's end (as a
    // full disk would), then the limit is lifted and a next row goes in.
    const std::string earlier = std::string(MappingHeader) + "p0,new-p0,1.2,9.8,/in/p0,/out/p0\n";
    // With 300 characters of padding the row is longer than the largest room of 100, so it cannot
    // fit in any case.
    const MappingRow longRow = rowOf("p1", std::string(300, 'x'));
    const MappingRow nextRow = rowOf("p2");
    // Room for nothing, for a single byte and for a part of the row: the write fails at once, or
    // after some of the row has reached the file.
    for (const rlim_t room : {rlim_t{0}, rlim_t{1}, rlim_t{100}}) {
        SCOPED_TRACE("room " + std::to_string(room));
        TempDir dir;
        fs::create_directories(dir / "out");
        const fs::path file = dir / "map.csv";
        writeBytes(file, earlier);

        // Runs in a child because the size limit and the signal setting belong to the whole
        // process and would reach other tests. SIGXFSZ is ignored, as by default it would end the
        // process where the write should merely fail.
        EXPECT_TRUE(inChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            MappingFile mapping;
            if (mapping.open(file.string(), (dir / "out").string(), false).bad()) return false;
            rlimit limit{};
            if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
            const rlim_t unlimited = limit.rlim_cur;
            // The limit is on the size of the file, not on a single write, so the bytes already
            // there are added to the room. Only the soft limit is lowered, and a process may raise
            // that again without special rights.
            limit.rlim_cur = earlier.size() + room;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
            const bool cut = mapping.addRow(longRow).bad();
            limit.rlim_cur = unlimited;
            return cut && ::setrlimit(RLIMIT_FSIZE, &limit) == 0 && mapping.addRow(nextRow).good();
        }));
        // Neither a piece of the long row nor a gap stands between the earlier text and the next
        // row, so whatever was written of the failed row has been taken back.
        EXPECT_EQ(readBytes(file), earlier + lineOf(nextRow) + '\n');
    }

    // A new mapping whose header cannot be written whole is not opened, and
    // stays empty.
    TempDir dir;
    fs::create_directories(dir / "out");
    const fs::path file = dir / "map.csv";
    EXPECT_TRUE(inChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        // Ten bytes are fewer than the header needs, so the very first write to the new file is
        // cut short.
        limit.rlim_cur = 10;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        MappingFile mapping;
        return mapping.open(file.string(), (dir / "out").string(), false).text() ==
               "Can't write to the mapping file '" + file.string() + "'.";
    }));
    EXPECT_EQ(readBytes(file), "");
}

// A mapping on a file system that keeps no modes (FAT, exFAT) is written,
// and the user warned; elsewhere nothing is said.
TEST(MappingFileTest, WarnsWhereItsFileSystemCannotKeepItPrivate) {
    TempDir dir;
    const std::string path = (dir / "mapping.csv").string();
    const std::string warning =
        "The file system of '" + path + "' cannot keep it private: other users may read it.";
    struct Case {
        const char* what;
        int shownMode;  // -1: the file system keeps modes
        std::string expected;
    };
    // One path serves all three cases: the first makes the mapping and the others open it again. A
    // warning therefore does not depend on the file being new.
    for (const Case& c :
         {Case{"new on FAT", 0777, warning}, Case{"existing on exFAT", 0755, warning},
          Case{"existing where kept", -1, ""}}) {
        SCOPED_TRACE(c.what);
        // The pretended mode holds for open() alone and is taken back before the ASSERT, so a
        // failure there cannot carry it into other tests.
        obscurion::platform::showModeForTests(c.shownMode);
        MappingFile mapping;
        const OFCondition opened = mapping.open(path, (dir / "out").string(), false);
        obscurion::platform::showModeForTests(-1);
        ASSERT_TRUE(opened.good()) << opened.text();
        EXPECT_EQ(mapping.warning(), c.expected);
        EXPECT_TRUE(mapping.addRow(rowOf("P")).good());
    }
    // One header and one row from each of the three cases. Opening the mapping again added no
    // second header, and the warning did not keep rows from being written.
    EXPECT_EQ(splitLines(readBytes(path)).size(), 4u);
}
