/*
 * Checks a log that appends stamped single lines to a file, also when several threads or processes
 * write at once, and that moves the file aside under a dated name once it is larger than 1 MiB.
 * The fixture fixes the folder, the time zone and the clock, so lines and backup names can be
 * compared as exact text. Helpers fill files with recognisable content and describe the folder
 * before and after a write, which shows whether anything was lost, replaced or left behind. Work
 * that might hang or that changes limits of the whole process runs in a forked child, whose exit
 * status carries the result back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogFile.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 2005-11-09 13:03:27 UTC, which is 14:03:27 in the test's local zone (UTC+1).
const system_clock::time_point kMoment = sys_days{2005y / 11 / 9} + 13h + 3min + 27s;
// Month, day and two-digit year, then the local time. The stamp is 18 bytes long including its
// last blank, a length the tests on line sizes and positions rely on.
const std::string kStamp = "11/09/05 14:03:27 ";
// Backup names use UTC, hence 13 here where the stamp has 14, and put the year first.
const std::string kBackupSuffix = ".20051109_130327";

// A file that cannot be opened gives an empty string and no error, so a test that has to tell a
// missing file from an empty one asks fs::exists as well.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces earlier content and, like any ordinary opening, follows a link. The temporary stream is
// closed at the end of the statement, so the bytes are in the file on return.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Content of the given size that differs from byte to byte, so that a copy
// which drops or moves bytes is noticed.
std::string filler(std::size_t size, char salt = 0) {
    std::string text(size, '\0');
    // 7 and 26 share no factor, so the pattern repeats only after 26 bytes: a, h, o, v, c and so
    // on. Another salt shifts it, which tells several fillers of one size apart. There is no
    // newline in it.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
    return text;
}

std::vector<std::string> splitLines(const std::string& content) {
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test runs in its own folder, with the local zone fixed to UTC+1 so that
// local stamps and UTC backup names are told apart.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied before setenv, which may invalidate the pointer getenv gave.
        if (tz) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        // POSIX counts zones west of Greenwich as positive, so "CET-1" is one hour ahead of UTC.
        // No summer time rule is given, so the offset is the same all year. The C library takes
        // the change over in tzset.
        setenv("TZ", "CET-1", 1);
        tzset();
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("logfile_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // Process numbers are used again in time, so a folder left by an earlier run may have this
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "Obscurion.log";
        log_.setFileName(path_.c_str());
        // Time stands still for this log, so all its lines share one stamp and all its backups ask
        // for the same name.
        log_.setClock([] { return kMoment; });
    }
    void TearDown() override {
        // With an error code the removal does not throw, so the time zone is restored even if the
        // folder cannot be deleted.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    fs::path dir_;
    fs::path path_;
    // Keeps state between calls, such as having found its file in place, so tests that need a
    // first call make a LogFile of their own.
    LogFile log_;
    std::string savedTz_;
    // Tells a TZ that was not set from one set to an empty text; the first has to be removed
    // again, not set.
    bool hadTz_ = false;
};

TEST_F(LogFileTest, SetLevelKeepsOneToNineAndZeroesTheRest) {
    const struct {
        int value, expected;
    } cases[] = {{1, 1}, {5, 5}, {9, 9}, {0, 0}, {10, 0}, {-1, 0}, {1000, 0}};
    for (const auto& c : cases) {
        // Starting from 7 shows that a value out of range sets the level to 0 and does not just
        // leave the old one.
        log_.setLevel(7);
        log_.setLevel(c.value);
        EXPECT_EQ(log_.level(), c.expected) << "value " << c.value;
    }
}

TEST_F(LogFileTest, SetFileNameWithoutNameFallsBackToErrorLog) {
    EXPECT_TRUE(log_.setFileName("some.log"));
    EXPECT_EQ(log_.fileName(), "some.log");
    // The name changes although the call returns false, so later lines would go to error.log and
    // not to "some.log".
    EXPECT_FALSE(log_.setFileName(nullptr));
    EXPECT_EQ(log_.fileName(), "error.log");
}

TEST_F(LogFileTest, LevelsOutsideZeroToNineAndMissingTextAreRefusedWithoutCreatingTheFile) {
    log_.setLevel(9);
    EXPECT_FALSE(log_.write("too high", 10));
    EXPECT_FALSE(log_.write("too low", -1));
    // A view without data is refused, unlike an empty text, which gives a line with only the
    // stamp.
    EXPECT_FALSE(log_.write(std::string_view(), 0));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogFileTest, LevelDecidesWhatIsWrittenButEveryAcceptedCallCreatesTheFile) {
    log_.setLevel(0);
    // True means that the call was accepted, not that a line was written: level 9 is above 0, so
    // only the empty file is made.
    EXPECT_TRUE(log_.write("detail", 9));
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(fs::file_size(path_), 0u);

    EXPECT_TRUE(log_.write("summary", 0));
    log_.setLevel(9);
    EXPECT_TRUE(log_.write("detail", 9));
    EXPECT_EQ(readFile(path_), kStamp + "summary\n" + kStamp + "detail\n");
}

TEST_F(LogFileTest, LineIsLocalStampAndTextUnchanged) {
    const struct {
        std::string text;
    } cases[] = {
        {"Start anonymizing of 12 files"},
        {"%s %n 100% %d%%"},
        {""},
    };
    // The percent signs would go wrong if the text were ever used as a format string; they must
    // come out as they went in.
    for (const auto& c : cases) {
        fs::remove(path_);
        EXPECT_TRUE(log_.write(c.text, 0));
        EXPECT_EQ(readFile(path_), kStamp + c.text + "\n");
    }
}

TEST_F(LogFileTest, ControlCharactersAreShownEscapedSoThatEveryTextStaysOneLine) {
    const struct {
        // The text with a zero byte gives its length, 8, because a conversion from the literal
        // would stop after "nul". Some literals are split after a hex escape, since a following
        // 'e' or '3' would be taken as a further digit of it.
        std::string text;
        std::string shown;
    } cases[] = {
        {"a.dcm\n11/09/05 14:03:27 INF: forged", "a.dcm\\n11/09/05 14:03:27 INF: forged"},
        {"\r\t\x1b[2J\x7f\x01", "\\r\\t\\x1b[2J\\x7f\\x01"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        // A backslash is doubled, so that an escaped text reads back unambiguously.
        {"C:\\n", "C:\\\\n"},
        // UTF-8 stays; bytes that are no UTF-8, and the C1 controls, do not.
        {"Stra\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80",
         "Stra\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"latin \xE9!", "latin \\xe9!"},
        {"csi \xC2\x9B"
         "31m",
         "csi \\xc2\\x9b31m"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Removed so that the file holds just the line of this case; the log has to create it
        // again.
        fs::remove(path_);
        EXPECT_TRUE(log_.write(c.text, 0));
        EXPECT_EQ(readFile(path_), kStamp + c.shown + "\n");
    }
}

TEST_F(LogFileTest, LongTextsAreCutToAWholeLineOfAtMost1023Bytes) {
    const std::string eAcute = "\xC3\xA9";
    // The single leading byte shifts what follows. 1023 bytes less 18 for the stamp and 1 for the
    // newline leave 1004 for the text: 1 + 501 * 2 = 1003 gives a line of 1022, and 1 + 250 * 4 =
    // 1001 gives one of 1020.
    std::string accented = "a";
    std::string controls = "a";
    std::string controlsShown = "a";
    for (int i = 0; i < 3000; ++i) {
        accented += eAcute;
        controls += '\x01';
        controlsShown += "\\x01";
    }
    const struct {
        std::string text;
        std::string shown;
        std::size_t lineLength;
    } cases[] = {
        {std::string(1023 - 18 - 1, 'x'), std::string(1023 - 18 - 1, 'x'), 1023},  // fits exactly
        {std::string(5000, 'x'), std::string(5000, 'x'), 1023},
        // 1 + 1003 text bytes would end inside a two-byte character.
        {accented, accented, 1022},
        // ... or inside the four-byte escape of a control character.
        {controls, controlsShown, 1020},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        EXPECT_TRUE(log_.write(c.text, 0));
        const std::string content = readFile(path_);
        // Must stop the test on failure, because the length computed for body below would wrap
        // around for content shorter than a stamp and newline.
        ASSERT_EQ(content.size(), c.lineLength);
        EXPECT_EQ(content.back(), '\n');
        EXPECT_EQ(content.substr(0, kStamp.size()), kStamp);
        const std::string body = content.substr(kStamp.size(), content.size() - kStamp.size() - 1);
        // What was kept has to be the beginning of the full escaped text, with nothing added to
        // mark the cut.
        EXPECT_EQ(body, c.shown.substr(0, body.size()));
    }
}

TEST_F(LogFileTest, LogIsBackedUpOnlyWhenLargerThanOneMebibyte) {
    const struct {
        std::uintmax_t size;
        bool backedUp;
    } cases[] = {{LogFile::MaxSize, false}, {LogFile::MaxSize + 1, true}};
    const fs::path backup = path_.string() + kBackupSuffix;
    for (const auto& c : cases) {
        const std::string old = filler(c.size);
        writeFile(path_, old);
        fs::remove(backup);
        // The first call of a log checks the file whatever the line's level.
        LogFile log;
        log.setFileName(path_.c_str());
        log.setClock([] { return kMoment; });
        log.setLevel(0);
        // This line is above the level and never appears itself, but the call already moves a file
        // that is too large aside.
        EXPECT_TRUE(log.write("filtered", 9));
        log.setLevel(1);
        EXPECT_TRUE(log.write("next", 1));
        if (c.backedUp) {
            EXPECT_EQ(readFile(backup), old);
            EXPECT_EQ(readFile(path_), kStamp + "next\n");
        } else {
            EXPECT_FALSE(fs::exists(backup));
            // The new line follows the old content directly, because the filler has no newline at
            // its end.
            EXPECT_EQ(readFile(path_), old + kStamp + "next\n");
        }
    }
}

TEST_F(LogFileTest, LineAboveTheLevelLeavesTheFileAloneOnceTheLogHasFoundItInPlace) {
    log_.setLevel(0);
    EXPECT_TRUE(log_.write("first", 0));
    // Removed behind the log's back: a detail line does not even look.
    fs::remove(path_);
    EXPECT_TRUE(log_.write("detail", 9));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(log_.write("summary", 0));
    EXPECT_EQ(readFile(path_), kStamp + "summary\n");

    // A log this object itself took beyond 1 MiB is backed up at the next
    // call, written or not.
    writeFile(path_, filler(LogFile::MaxSize - 10));
    // The file is still below the limit when this call looks, so the line is appended: 18 + 14 + 1
    // = 33 bytes take it from 10 below the limit to 23 above it.
    EXPECT_TRUE(log_.write("over the limit", 0));
    const std::string full = readFile(path_);
    EXPECT_TRUE(log_.write("detail", 9));
    EXPECT_EQ(readFile(path_.string() + kBackupSuffix), full);
    // The detail line caused the backup but was not written, so a new, empty log is left.
    EXPECT_EQ(fs::file_size(path_), 0u);
}

// A file's content as shown in test messages: its size and a fingerprint.
std::string fileContent(const std::string& content) {
    // The fingerprint stands in for the content, so that a failed comparison does not print a
    // whole MiB.
    return "file of " + std::to_string(content.size()) + " bytes #" +
           std::to_string(std::hash<std::string>{}(content));
}

// What lies in the test folder: each entry's kind and content (a link's target).
std::map<std::string, std::string> folderState(const fs::path& dir) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path& p = entry.path();
        // Looks at the entry itself and not at a link's target, so a dangling link is listed like
        // any other.
        const fs::file_status status = fs::symlink_status(p);
        std::string& shown = state[p.filename().string()];
        if (fs::is_symlink(status)) {
            shown = "link to " + fs::read_symlink(p).string();
        } else if (fs::is_regular_file(status)) {
            shown = fileContent(readFile(p));
        } else if (fs::is_directory(status)) {
            shown = "folder";
        } else {
            shown = "other";
        }
    }
    return state;
}

// One write in a child process, so that a write that never returns ends the
// child (by an alarm) instead of the tests: "written", "refused" or "blocked".
std::string writeInChild(LogFile& log, std::string_view text, int level) {
    // Output still buffered would be copied into the child by fork and could then appear twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        ::_exit(log.write(text, level) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The alarm's signal ends the child without an exit status. Any other signal that kills it is
    // reported as "blocked" too.
    if (!WIFEXITED(status)) return "blocked";
    return WEXITSTATUS(status) == 0 ? "written" : "refused";
}

TEST_F(LogFileTest, OnlyARegularFileOfThatNameIsWrittenNeverALinkOrAPipe) {
    const fs::path victim = dir_ / "victim";
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"link to a file over 1 MiB",
         [&] {
             writeFile(victim, filler(LogFile::MaxSize + 1));
             fs::create_symlink(victim, path_);
         }},
        {"link to a small file",
         [&] {
             writeFile(victim, "precious\n");
             fs::create_symlink(victim, path_);
         }},
        {"dangling link", [&] { fs::create_symlink(victim, path_); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied here and not only in SetUp, since all the cases share one folder and each puts
        // something else at the log's name.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        c.make();
        const auto before = folderState(dir_);
        EXPECT_EQ(writeInChild(log_, "line", 0), "refused");
        // The target must keep its content, a dangling link must not bring its target into being,
        // and no backup may appear, even for the target over 1 MiB.
        EXPECT_EQ(folderState(dir_), before);
    }
}

TEST_F(LogFileTest, BackupsNeverReplaceNorFollowWhatIsThereAlready) {
    const std::string base = path_.string() + kBackupSuffix;
    const fs::path victim = dir_ / "victim";
    const struct {
        const char* what;
        std::function<void()> make;  // puts something at the backup's name
    } cases[] = {
        {"nothing", [] {}},
        {"an earlier backup", [&] { writeFile(base, "earlier backup\n"); }},
        {"a link to a file",
         [&] {
             writeFile(victim, "precious\n");
             fs::create_symlink(victim, base);
         }},
        {"a dangling link", [&] { fs::create_symlink(victim, base); }},
        {"a folder", [&] { fs::create_directory(base); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        c.make();
        const auto occupants = folderState(dir_);
        // Three backups within one second, each of a log of its own.
        std::vector<std::string> logs;
        // The clock stands still, so the three backups want the same name and have to step aside
        // for each other as well as for what was there before.
        for (char salt = 0; salt < 3; ++salt) {
            logs.push_back(filler(LogFile::MaxSize + 1, salt));
            writeFile(path_, logs.back());
            EXPECT_TRUE(log_.write("after backup", 0));
            EXPECT_EQ(readFile(path_), kStamp + "after backup\n");
        }
        auto state = folderState(dir_);
        for (const auto& [name, shown] : occupants) {
            // A name that has vanished gives an empty entry here, which differs from every
            // description, so a removed occupant is noticed too.
            EXPECT_EQ(state[name], shown) << name;
            state.erase(name);
        }
        // The first free name of base, base.1, base.2, ... for each backup.
        std::vector<std::string> expected;
        // With nothing in the way the names are base, base.1 and base.2; with an earlier backup at
        // base they are base.1, base.2 and base.3. The order matters, as the oldest log is
        // expected under the first name.
        for (int n = 0; expected.size() < logs.size(); ++n) {
            const std::string name =
                fs::path(n == 0 ? base : base + "." + std::to_string(n)).filename().string();
            if (occupants.count(name) == 0) expected.push_back(name);
        }
        for (std::size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(state[expected[i]], fileContent(logs[i])) << expected[i];
            state.erase(expected[i]);
        }
        state.erase(path_.filename().string());
        // Whatever was expected has been taken out by now, so a temporary file left over from a
        // backup would remain and fail the test.
        EXPECT_EQ(state, (std::map<std::string, std::string>{}));  // nothing else
    }
}

TEST_F(LogFileTest, FailedBackupKeepsTheLogAndIsRetriedAtTheNextCall) {
    // The tests run as root, who may do everything; the calls run as "nobody".
    using fs::perms;
    const perms readWrite = perms::owner_read | perms::owner_write | perms::group_read |
                            perms::group_write | perms::others_read | perms::others_write;
    const perms writeOnly = perms::owner_write | perms::group_write | perms::others_write;
    // Others may list and enter the folder but not create, rename or delete anything in it.
    const perms noNewFiles = perms::owner_all | perms::group_read | perms::group_exec |
                             perms::others_read | perms::others_exec;
    const struct {
        const char* what;
        perms folder;
        perms log;
    } cases[] = {
        {"no file can be made in the folder", noNewFiles, readWrite},
        {"the log may be written but not read", perms::all, writeOnly},
    };
    // Every call uses a new LogFile, so a retry cannot depend on what an earlier object
    // remembered; the condition of the file alone has to bring it about.
    auto writeAs = [&](system_clock::time_point when, const char* text) {
        return testing_support::runUnprivileged([&] {
            LogFile log;
            log.setFileName(path_.c_str());
            log.setClock([=] { return when; });
            return log.write(text, 0);
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(dir_, perms::all);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        const std::string old = filler(LogFile::MaxSize + 1);
        writeFile(path_, old);
        // The modes are set only after the file is in place, and the folder is opened again at the
        // start of each case.
        fs::permissions(path_, c.log);
        fs::permissions(dir_, c.folder);
        EXPECT_TRUE(writeAs(kMoment, "kept"));
        // A line matters more than the size limit: when no backup can be made, the log grows
        // further and the write still succeeds.
        EXPECT_EQ(readFile(path_), old + kStamp + "kept\n");
        // Only the log itself may be there, so a failed attempt leaves no partial backup.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

        fs::permissions(dir_, perms::all);
        fs::permissions(path_, readWrite);
        EXPECT_TRUE(writeAs(kMoment + 1s, "later"));
        // One second later the name ends in 28. The backup also holds the line written while
        // backing up was impossible.
        EXPECT_EQ(readFile(path_.string() + ".20051109_130328"), old + kStamp + "kept\n");
        EXPECT_EQ(readFile(path_), "11/09/05 14:03:28 later\n");
    }
}

TEST_F(LogFileTest, MissingFolderOrNoNameGivesFalse) {
    // The folder is not there, so the file cannot be created and the write has to report that its
    // line is lost.
    log_.setFileName((dir_ / "missing" / "Obscurion.log").c_str());
    EXPECT_FALSE(log_.write("lost", 0));
    log_.setFileName("");
    EXPECT_FALSE(log_.write("lost", 0));
}

// Used both for writing and for looking lines up, so the same padding must be given on both sides.
// Writer and line number together make each text unique.
std::string writerText(int writer, int line, std::size_t padding) {
    return "writer " + std::to_string(writer) + " line " + std::to_string(line) + " " +
           std::string(padding, '.');
}

// Every line must be one whole "stamp text" line of some writer, and every
// text written must be there exactly once.
void expectAllLinesOnce(const std::vector<std::string>& lines, int writers, int perWriter,
                        std::size_t padding) {
    std::map<std::string, int> seen;
    for (const auto& line : lines) {
        // Guards the fixed positions read below: in a stamp such as "11/09/05 14:03:27 " index 2
        // is a slash and index 17 the last blank.
        ASSERT_GT(line.size(), kStamp.size()) << line;
        EXPECT_EQ(line[2], '/');
        EXPECT_EQ(line[17], ' ');
        // The stamp is cut off, since it differs from line to line when the clock is moved on.
        ++seen[line.substr(kStamp.size())];
    }
    int found = 0;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < perWriter; ++i) {
            const auto it = seen.find(writerText(w, i, padding));
            if (it != seen.end() && it->second == 1) ++found;
        }
    EXPECT_EQ(found, writers * perWriter);
    // The count above shows that each expected text is there exactly once; the total shows that
    // there are no other lines, such as pieces of a torn one.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(writers * perWriter));
}

TEST_F(LogFileTest, TwoThreadsLoseAndInterleaveNoLine) {
    // A line takes at most 18 + 19 + 1 = 38 bytes, so 20000 of them stay below 1 MiB. No backup is
    // made and a single file holds them all.
    constexpr int kLines = 10000;
    std::vector<std::thread> threads;
    // Counted by both threads at once, and compared only after they have been joined.
    std::atomic<int> failures{0};
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i)
                if (!log_.write(writerText(w, i, 0), 0)) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    expectAllLinesOnce(splitLines(readFile(path_)), 2, kLines, 0);
}

TEST_F(LogFileTest, TwoProcessesLoseNoLineAcrossBackups) {
    // Long lines make the log pass 1 MiB several times while both write; each
    // call has its own second, so every backup gets a name of its own.
    constexpr int kLines = 2000;
    // A line comes to at most 18 + 19 + 900 + 1 = 938 bytes, so the 4000 lines make about 3.7 MB:
    // three backups of just over 1 MiB and a rest in the log.
    constexpr std::size_t kPadding = 900;
    // Serves as a starting gate. A read ends only when every copy of the writing end is closed,
    // which is why each child closes its own first; both then begin at about the same time.
    int startPipe[2];
    ASSERT_EQ(::pipe(startPipe), 0);

    std::vector<pid_t> children;
    for (int w = 0; w < 2; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(startPipe[1]);
            char go;
            (void)!::read(startPipe[0], &go, 1);  // returns when the parent closes its end
            // Made in the child, so the two writers share the file but no object or lock in
            // memory.
            LogFile log;
            log.setFileName(path_.c_str());
            int failures = 0;
            for (int i = 0; i < kLines; ++i) {
                // The first writer uses seconds 0 to 1999 and the second 2000 to 3999, so no two
                // calls have the same time.
                log.setClock([=] { return kMoment + seconds(w * kLines + i); });
                if (!log.write(writerText(w, i, kPadding), 0)) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(startPipe[0]);
    ::close(startPipe[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<std::string> lines;
    int backups = 0;
    // The files come in no particular order, which does not matter because the lines are counted
    // and not compared in sequence.
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::vector<std::string> part = splitLines(readFile(entry.path()));
        lines.insert(lines.end(), part.begin(), part.end());
        if (entry.path() != path_) ++backups;
    }
    EXPECT_GE(backups, 3);
    expectAllLinesOnce(lines, 2, kLines, kPadding);
}

}  // namespace

// A log that cannot be written tells why, from its first failed line on, so
// that the program can say it once; one that is written says nothing.
TEST_F(LogFileTest, RemembersWhyItsFirstFailedLineWasNotWritten) {
    const struct {
        const char* what;
        std::function<void()> make;
        long sizeLimit;  // > 0: the child's files may not grow beyond it, as on a full disk
        // The errno value the child must report, or 0 when nothing failed.
        int expected;
    } cases[] = {
        {"written", [] {}, 0, 0},
        {"folder of its name", [&] { fs::create_directories(path_); }, 0, EISDIR},
        {"full disk", [] {}, 64, EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path_);
        c.make();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (c.sizeLimit > 0) {
                // Going beyond the limit raises SIGXFSZ, which would end the child. Ignored, it
                // lets the write fail with EFBIG, as the case expects.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{static_cast<rlim_t>(c.sizeLimit),
                                   static_cast<rlim_t>(c.sizeLimit)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            LogFile log;
            log.setFileName(path_.c_str());
            // Each line is 18 + 40 + 1 = 59 bytes. Under the limit of 64 the first one fits and
            // the second does not, so the failure remembered is not that of the first call.
            for (int i = 0; i < 4; ++i) log.write(std::string(40, 'a' + i), 0);
            ::_exit(log.firstFailure());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // An exit status keeps only the low 8 bits, enough for these errno values, and is valid
        // only if the child ended by itself.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
    }
}
