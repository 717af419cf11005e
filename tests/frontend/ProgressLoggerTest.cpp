// The hand-over between a run and its front end: every report passed on as
// it came, and each succeeded file's progress line written to the log right
// after the job's own line for that file, however late the front end is.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "JobTestSupport.h"
#include "KeyFile.h"
#include "LogFile.h"
#include "RunProgress.h"
#include "TestSupport.h"

namespace {

using namespace testing_support;

TEST(ProgressLogger, EachSucceededFilesProgressLineFollowsItsOwnLine) {
    TempDir dir;
    fs::create_directories(dir / "in");
    writeDicom(dir / "in" / "a.dcm", patientFile("p1"));
    writeBytes(dir / "in" / "b.txt", "not a DICOM file");
    writeDicom(dir / "in" / "c.dcm", patientFile("p2"));
    RunFixture run((dir / "in").string(), (dir / "out").string());
    fs::create_directories(dir / "out");
    RecordingProgress frontEnd;
    RecordingLog log;
    ProgressLogger logger(&frontEnd, &log);
    logger.attach(run.parameters);
    EXPECT_EQ(run.parameters.progressWindow, &logger);
    run.run();

    // The same reports a plain run posts, in order, unchanged.
    RunFixture plain((dir / "in").string(), (dir / "out2").string());
    fs::create_directories(dir / "out2");
    plain.run();
    const auto passed = frontEnd.reports();
    const auto direct = plain.progress.reports();
    ASSERT_EQ(passed.size(), direct.size());
    for (std::size_t i = 0; i < passed.size(); ++i) {
        EXPECT_EQ(passed[i].first, direct[i].first);
        EXPECT_EQ(passed[i].second.name, direct[i].second.name);
        EXPECT_EQ(passed[i].second.code, direct[i].second.code);
    }

    // Files are taken in the order the folder lists them: find each result
    // line and what follows it.
    const auto lines = log.lines();
    int succeeded = 0;
    int failed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i].first;
        const bool success = text.find("ended successfully") != std::string::npos;
        const bool failure =
            text.rfind("Anonymizing of ", 0) == 0 && text.find(" failed") != std::string::npos;
        if (failure) ++failed;
        if (!success) continue;
        ++succeeded;
        ASSERT_LT(i + 1, lines.size());
        const std::string expected = "Process file(s) ... " + std::to_string(succeeded + failed) +
                                     "/3 (errors: " + std::to_string(failed) + ")";
        EXPECT_EQ(lines[i + 1], std::make_pair(expected, 9)) << text;
    }
    EXPECT_EQ(succeeded, 2);
    EXPECT_EQ(failed, 1);
    // No progress line but those after a success.
    int progressLines = 0;
    for (const auto& [text, level] : lines) progressLines += text.rfind("Process file(s)", 0) == 0;
    EXPECT_EQ(progressLines, 2);
}

// A log of the given level, every line handed to it recorded.
class LevelledLog : public RecordingLog {
  public:
    explicit LevelledLog(int level) : level_(level) {}
    int level() const override { return level_; }

  private:
    int level_;
};

TEST(ProgressLogger, EachFailedFileIsLoggedWithItsReasonWhereTheLogKeepsNoErrorLines) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    writeDicom(dir / "in" / "a.dcm", patientFile("p1"));
    writeBytes(dir / "in" / "b.txt", "not a DICOM file");
    writeBytes(dir / "in" / "c.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
    const struct {
        int level;
        bool failuresLine;  // without its error lines, the log gets one per failed file
    } cases[] = {{0, true}, {1, true}, {9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.parameters.overwriteExisting = 1;
        LevelledLog log(c.level);
        ProgressLogger logger(nullptr, &log);
        logger.attach(run.parameters);
        run.run();
        const auto lines = log.lines();
        std::vector<std::pair<std::string, int>> failures;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].first.rfind("Failed: ", 0) != 0) continue;
            failures.push_back(lines[i]);
            // Right after the job's own line for that file.
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(lines[i - 1].first.ends_with(" failed")) << lines[i - 1].first;
        }
        std::vector<std::pair<std::string, int>> expected;
        if (c.failuresLine) {
            expected = {{"Failed: " + (dir / "in" / "b.txt").string() + ": Not a DICOM file.", 0},
                        {"Failed: " + (dir / "in" / "c.png").string() + ": Not a DICOM file.", 0}};
        }
        std::sort(failures.begin(), failures.end());
        EXPECT_EQ(failures, expected);
    }
}

// The desktop program's log keeps only level-0 lines unless logging is on:
// the line of a new key reaches it all the same, once, and the front end
// gets it too.
TEST(ProgressLogger, ANewKeysLineReachesALogThatKeepsOnlyTheSummaries) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    writeDicom(dir / "in" / "a.dcm", patientFile("p1"));
    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.parameters.basicProfile = 1;
    run.parameters.uidKeyFile = (dir / "obscurion.key").string();
    LogFile log;
    log.setFileName((dir / "Obscurion.log").c_str());
    log.setLevel(0);
    RecordingProgress frontEnd;
    ProgressLogger logger(&frontEnd, &log);
    logger.attach(run.parameters);
    run.run();

    const std::string notice = newKeyNotice(run.parameters.uidKeyFile);
    const std::string written = readBytes(dir / "Obscurion.log");
    EXPECT_NE(written.find(notice), std::string::npos) << written;
    EXPECT_EQ(written.find(notice), written.rfind(notice));
    const auto reports = frontEnd.reports();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [&](const auto& r) {
                                return r.first == WM_REPORT_BASE + ReportNotice &&
                                       r.second.text == notice;
                            }),
              1);
}

TEST(ProgressLogger, WithoutAFrontEndOrALogNothingIsPostedOrWritten) {
    RecordingLog log;
    ProgressLogger withoutFrontEnd(nullptr, &log);
    JobReport report;
    report.code = FileSucceeded;
    report.total = 1;
    withoutFrontEnd.postReport(WM_REPORT_BASE + FileSucceeded, report);
    EXPECT_TRUE(withoutFrontEnd.write("Anonymizing of a.dcm ended successfully", 1));
    EXPECT_EQ(log.lines().size(), 2u);

    RecordingProgress frontEnd;
    ProgressLogger withoutLog(&frontEnd, nullptr);
    withoutLog.postReport(WM_REPORT_BASE + FileSucceeded, report);
    EXPECT_FALSE(withoutLog.write("Anonymizing of a.dcm ended successfully", 1));
    EXPECT_EQ(frontEnd.reports().size(), 1u);
}

}  // namespace
