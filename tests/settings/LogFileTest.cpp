#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogFile.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 2005-11-09 13:03:27 UTC, which is 14:03:27 in the test's local zone (UTC+1).
const system_clock::time_point kMoment = sys_days{2005y / 11 / 9} + 13h + 3min + 27s;
const std::string kStamp = "11/09/05 14:03:27 ";
const std::string kBackupSuffix = ".20051109_130327";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Content of the given size that differs from byte to byte, so that a copy
// which drops or moves bytes is noticed.
std::string filler(std::size_t size, char salt = 0) {
    std::string text(size, '\0');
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
        if (tz) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        setenv("TZ", "CET-1", 1);
        tzset();
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("logfile_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / "Obscurion.log";
        log_.setFileName(path_.c_str());
        log_.setClock([] { return kMoment; });
    }
    void TearDown() override {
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
    LogFile log_;
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(LogFileTest, SetLevelKeepsOneToNineAndZeroesTheRest) {
    const struct {
        int value, expected;
    } cases[] = {{1, 1}, {5, 5}, {9, 9}, {0, 0}, {10, 0}, {-1, 0}, {1000, 0}};
    for (const auto& c : cases) {
        log_.setLevel(7);
        log_.setLevel(c.value);
        EXPECT_EQ(log_.level(), c.expected) << "value " << c.value;
    }
}

TEST_F(LogFileTest, SetFileNameWithoutNameFallsBackToErrorLog) {
    EXPECT_TRUE(log_.setFileName("some.log"));
    EXPECT_EQ(log_.fileName(), "some.log");
    EXPECT_FALSE(log_.setFileName(nullptr));
    EXPECT_EQ(log_.fileName(), "error.log");
}

TEST_F(LogFileTest, LevelsOutsideZeroToNineAndMissingTextAreRefusedWithoutCreatingTheFile) {
    log_.setLevel(9);
    EXPECT_FALSE(log_.write("too high", 10));
    EXPECT_FALSE(log_.write("too low", -1));
    EXPECT_FALSE(log_.write(std::string_view(), 0));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogFileTest, LevelDecidesWhatIsWrittenButEveryAcceptedCallCreatesTheFile) {
    log_.setLevel(0);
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
    for (const auto& c : cases) {
        fs::remove(path_);
        EXPECT_TRUE(log_.write(c.text, 0));
        EXPECT_EQ(readFile(path_), kStamp + c.text + "\n");
    }
}

TEST_F(LogFileTest, LongTextsAreCutToAWholeLineOfAtMost1023Bytes) {
    const std::string eAcute = "\xC3\xA9";
    std::string accented = "a";
    for (int i = 0; i < 3000; ++i) accented += eAcute;
    const struct {
        std::string text;
        std::size_t lineLength;
    } cases[] = {
        {std::string(1023 - 18 - 1, 'x'), 1023},  // fits exactly
        {std::string(5000, 'x'), 1023},
        // 1 + 1003 text bytes would end inside a two-byte character.
        {accented, 1022},
    };
    for (const auto& c : cases) {
        fs::remove(path_);
        EXPECT_TRUE(log_.write(c.text, 0));
        const std::string content = readFile(path_);
        ASSERT_EQ(content.size(), c.lineLength);
        EXPECT_EQ(content.back(), '\n');
        EXPECT_EQ(content.substr(0, kStamp.size()), kStamp);
        const std::string body = content.substr(kStamp.size(), content.size() - kStamp.size() - 1);
        EXPECT_EQ(body, c.text.substr(0, body.size()));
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
        // The check runs whatever the line's level.
        log_.setLevel(0);
        EXPECT_TRUE(log_.write("filtered", 9));
        log_.setLevel(1);
        EXPECT_TRUE(log_.write("next", 1));
        if (c.backedUp) {
            EXPECT_EQ(readFile(backup), old);
            EXPECT_EQ(readFile(path_), kStamp + "next\n");
        } else {
            EXPECT_FALSE(fs::exists(backup));
            EXPECT_EQ(readFile(path_), old + kStamp + "next\n");
        }
    }
}

TEST_F(LogFileTest, SecondBackupInTheSameSecondReplacesTheFirst) {
    const fs::path backup = path_.string() + kBackupSuffix;
    writeFile(path_, filler(LogFile::MaxSize + 1, 1));
    EXPECT_TRUE(log_.write("first", 0));
    const std::string second = readFile(path_) + filler(LogFile::MaxSize, 2);
    writeFile(path_, second);
    EXPECT_TRUE(log_.write("second", 0));
    EXPECT_EQ(readFile(backup), second);
    EXPECT_EQ(readFile(path_), kStamp + "second\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(LogFileTest, FailedBackupKeepsTheLogAndIsRetriedAtTheNextCall) {
    // A folder in the backup's place makes the copy fail (the tests may run as root).
    fs::create_directory(path_.string() + kBackupSuffix);
    const std::string old = filler(LogFile::MaxSize + 1);
    writeFile(path_, old);
    EXPECT_TRUE(log_.write("kept", 0));
    EXPECT_EQ(readFile(path_), old + kStamp + "kept\n");

    log_.setClock([] { return kMoment + 1s; });
    EXPECT_TRUE(log_.write("later", 0));
    EXPECT_EQ(readFile(path_.string() + ".20051109_130328"), old + kStamp + "kept\n");
    EXPECT_EQ(readFile(path_), "11/09/05 14:03:28 later\n");
}

TEST_F(LogFileTest, MissingFolderOrNoNameGivesFalse) {
    log_.setFileName((dir_ / "missing" / "Obscurion.log").c_str());
    EXPECT_FALSE(log_.write("lost", 0));
    log_.setFileName("");
    EXPECT_FALSE(log_.write("lost", 0));
}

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
        ASSERT_GT(line.size(), kStamp.size()) << line;
        EXPECT_EQ(line[2], '/');
        EXPECT_EQ(line[17], ' ');
        ++seen[line.substr(kStamp.size())];
    }
    int found = 0;
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < perWriter; ++i) {
            const auto it = seen.find(writerText(w, i, padding));
            if (it != seen.end() && it->second == 1) ++found;
        }
    EXPECT_EQ(found, writers * perWriter);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(writers * perWriter));
}

TEST_F(LogFileTest, TwoThreadsLoseAndInterleaveNoLine) {
    constexpr int kLines = 10000;
    std::vector<std::thread> threads;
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
    constexpr std::size_t kPadding = 900;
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
            LogFile log;
            log.setFileName(path_.c_str());
            int failures = 0;
            for (int i = 0; i < kLines; ++i) {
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
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::vector<std::string> part = splitLines(readFile(entry.path()));
        lines.insert(lines.end(), part.begin(), part.end());
        if (entry.path() != path_) ++backups;
    }
    EXPECT_GE(backups, 3);
    expectAllLinesOnce(lines, 2, kLines, kPadding);
}

}  // namespace
