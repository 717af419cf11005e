// The progress dialog on its own: reports handled as the worker posts them,
// Cancel while the worker is on a file, and the failures of report handling.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest/QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CProgressDlg.h"
#include "LogFile.h"
#include "UiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace ui_testing;

// A log that holds the worker at its first line of a chosen text until a
// flag is set (the run's cancel flag, or one of the test's own), so that a
// test can act while a file is in hand.
class GateLog : public LogWriter {
  public:
    GateLog(LogWriter& next, std::string gateLine) : next_(next), gateLine_(std::move(gateLine)) {}

    void watch(const std::atomic<int>* flag) { flag_ = flag; }

    bool write(std::string_view text, int lineLevel) override {
        const bool result = next_.write(text, lineLevel);
        if (text == gateLine_ && flag_ && !reached_.exchange(true)) flag_->wait(0);
        return result;
    }

    bool reached() const { return reached_.load(); }

  private:
    LogWriter& next_;
    std::string gateLine_;
    const std::atomic<int>* flag_ = nullptr;
    std::atomic<bool> reached_{false};
};

class TestOwner : public RunOwner {
  public:
    Settings values;
    LogWriter* log = nullptr;
    Settings runValues() const override { return values; }
    LogWriter& runLog() override { return *log; }

    // A run from the working folder's "in" to its "out", logged to `writer`.
    void runFolders(const fs::path& cwd, LogWriter& writer) {
        values.inputPath = (cwd / "in").string();
        values.outputPath = (cwd / "out").string();
        log = &writer;
    }
};

// Shows the dialog modally for a whole run, which ends by itself.
void runToTheEnd(TestOwner& owner, TestSeam& seam) {
    CProgressDlg dialog(owner, seam);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

// Delivers a report as the worker's posted event would be delivered.
void post(CProgressDlg& dialog, int code, int total, int current) {
    JobReport report;
    report.code = code;
    report.total = total;
    report.current = current;
    ReportEvent event(WM_REPORT_BASE + code, report);
    QCoreApplication::sendEvent(&dialog, &event);
}

// Three files to anonymize, and a log that holds the worker inside the
// first file it takes (before saving it) until the run is cancelled.
struct GatedRun {
    WorkingDirectory cwd;
    LogFile file;
    GateLog gate{file, "INF: Start to process the file."};
    TestSeam seam;
    TestOwner owner;

    GatedRun() {
        for (const char* name : {"a.dcm", "b.dcm", "c.dcm"}) {
            writePatientFile(cwd.path() / "in" / name, name);
        }
        fs::create_directories(cwd.path() / "out");
        file.setFileName("Obscurion.log");
        file.setLevel(9);
        owner.runFolders(cwd.path(), gate);
    }

    // Shows the dialog modally and, once the worker is inside its first
    // file, runs `cancel`; answers the dialog's result. The worker goes on
    // when `release` is set, by default when the run is cancelled.
    int run(CProgressDlg& dialog, const std::function<void()>& cancel,
            const std::atomic<int>* release = nullptr) {
        gate.watch(release ? release : &dialog.parameters().cancelRequested);
        return execWith(dialog, [&] {
            if (QTest::qWaitFor([&] { return gate.reached(); })) cancel();
        });
    }
};

// Cancel finishes the file in hand and starts no other; the summary says
// the run was cancelled and what it did, in the box and in the log.
TEST(ProgressDialog, CancelFinishesTheFileInHandStartsNoOtherAndSaysWhatItDid) {
    GatedRun run;
    int result = -1;
    {
        CProgressDlg dialog(run.owner, run.seam);
        result = run.run(dialog, [&] {
            QTest::mouseClick(dialog.findChild<QPushButton*>("2"), Qt::LeftButton);
        });
        // Cancel waited for the worker, which had only its file to finish.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.workerEnded(); }));
    }
    EXPECT_TRUE(run.gate.reached());
    EXPECT_EQ(result, QDialog::Rejected);
    const std::string cancelled = "Cancelled after 1 of 3 files: 1 anonymized, 0 failed.";
    EXPECT_EQ(run.seam.messageTexts(), std::vector<QString>{summaryBox(cancelled.c_str())});

    std::vector<fs::path> outputs;
    for (const auto& entry : fs::directory_iterator(run.cwd.path() / "out")) {
        outputs.push_back(entry.path());
    }
    EXPECT_EQ(outputs.size(), 1u);  // the file in hand was finished and saved
    const std::vector<std::string> log = logTexts(run.cwd.path() / "Obscurion.log");
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& l) { return l.ends_with(" ended successfully"); }),
        1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "INF: Start to process the file."), 1);
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("Files anonymized."), std::string::npos) << line;
    }
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), cancelled);
}

TEST(ProgressDialog, CancelWaitsAtMostASecondAndTheRecordsOutliveTheWorker) {
    GatedRun run;
    std::atomic<int> release{0};
    std::thread releaser;
    {
        CProgressDlg dialog(run.owner, run.seam);
        const int result = run.run(
            dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); }, &release);
        // The worker is still held in its file: Cancel gave up waiting.
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_TRUE(run.gate.reached());
        EXPECT_FALSE(dialog.workerEnded());
        releaser = std::thread([&release] {
            release.store(1);
            release.notify_all();
        });
        // The worker's end, once it comes, gives the summary.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const std::vector<std::string> lines = logTexts(run.cwd.path() / "Obscurion.log");
            return !lines.empty() && lines.back().rfind("Cancelled after", 0) == 0;
        }));
        // Destroying the dialog waits for the worker, which goes on using
        // the dialog's records until its last line.
    }
    releaser.join();
    const std::vector<std::string> log = logTexts(run.cwd.path() / "Obscurion.log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Anonymizing of 1 files finished");  // the files handled
    // The summary waited for the file in hand, and counts it.
    const std::string cancelled = "Cancelled after 1 of 3 files: 1 anonymized, 0 failed.";
    EXPECT_EQ(log.back(), cancelled);
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& l) { return l.ends_with(" ended successfully"); }),
        1);
    EXPECT_EQ(run.seam.messageTexts(), std::vector<QString>{summaryBox(cancelled.c_str())});
}

TEST(ProgressDialog, EscapeAndTheCloseRequestCancelLikeTheButton) {
    for (const bool escape : {true, false}) {
        GatedRun run;
        CProgressDlg dialog(run.owner, run.seam);
        const int result = run.run(dialog, [&] {
            if (escape) {
                QTest::keyClick(&dialog, Qt::Key_Escape);
            } else {
                dialog.close();
            }
        });
        EXPECT_TRUE(run.gate.reached());
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_EQ(dialog.parameters().cancelRequested.load(), 1);
        EXPECT_EQ(run.seam.messageTexts(),
                  std::vector<QString>{
                      summaryBox("Cancelled after 1 of 3 files: 1 anonymized, 0 failed.")});
    }
}

TEST(ProgressDialog, TheBarTakesAnyTotal) {
    RecordingLog log;
    TestSeam seam;
    TestOwner owner;
    owner.log = &log;
    CProgressDlg dialog(owner, seam);  // never shown: no worker
    auto* bar = dialog.findChild<QProgressBar*>("1038");
    post(dialog, JobStarted, 70000, -1);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 70000);
    EXPECT_EQ(dialog.infoText(), "Process file(s) ... 0/70000 (errors: 0)");
    post(dialog, FileSucceeded, 70000, 1);
    post(dialog, FileFailed, 70000, 69999);
    EXPECT_EQ(bar->value(), 69999);
    EXPECT_EQ(dialog.infoText(), "Process file(s) ... 2/70000 (errors: 1)");
}

TEST(ProgressDialog, AFailureWhileHandlingAReportIsShownAndTheDialogGoesOn) {
    RecordingLog log;
    TestSeam seam;
    int boxes = 0;
    seam.answer = [&](const ShownMessage&) -> QMessageBox::StandardButton {
        if (boxes++ == 0) throw std::runtime_error("no memory");
        return QMessageBox::Ok;
    };
    TestOwner owner;
    owner.log = &log;
    CProgressDlg dialog(owner, seam);
    post(dialog, JobStarted, 1, -1);
    post(dialog, FileSucceeded, 1, 1);
    post(dialog, JobFinished, 1, 1);  // its summary box fails
    ASSERT_EQ(seam.messages.size(), 2u);
    EXPECT_EQ(seam.messages[0].text, summaryBox("1 of 1 Files anonymized."));
    EXPECT_EQ(seam.messages[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(seam.messages[1].text, "Unknown error in 'ProgressDlg::WindowProc()'\n");
    // The counts kept what the handling had reached; the summary was logged at level 0.
    EXPECT_EQ(dialog.progress().succeeded(), 1);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), std::make_pair(std::string("1 of 1 Files anonymized."), 0));
}

TEST(ProgressDialog, TheSummaryKeepsItsTextAndItsDetailsNameEachFailedFileWithItsReason) {
    WorkingDirectory cwd;
    for (const char* name : {"a.dcm", "b.dcm"}) writePatientFile(cwd.path() / "in" / name, name);
    const fs::path notes = cwd.path() / "in" / "notes.txt";
    writeBytes(notes, "not a DICOM file\n");
    fs::create_directories(cwd.path() / "out");
    LogFile log;
    log.setFileName("Obscurion.log");
    log.setLevel(9);  // only to learn the reason the log gives
    TestSeam seam;
    TestOwner owner;
    owner.runFolders(cwd.path(), log);
    runToTheEnd(owner, seam);
    std::string reason;
    for (const std::string& line : logTexts(cwd.path() / "Obscurion.log")) {
        if (line.starts_with("ERR: ")) reason = line.substr(5);
    }
    ASSERT_FALSE(reason.empty());
    ASSERT_EQ(seam.messages.size(), 1u);
    EXPECT_EQ(seam.messages[0].text, summaryBox("2 of 3 Files anonymized.", 1));
    EXPECT_EQ(seam.messages[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(seam.messages[0].buttons, QMessageBox::Ok);
    EXPECT_EQ(seam.messages[0].details.toStdString(), notes.string() + ": " + reason);

    // Without a failed file the box offers no details.
    TestSeam quiet;
    CProgressDlg dialog(owner, quiet);  // never shown: the reports are posted here
    post(dialog, JobStarted, 1, -1);
    post(dialog, FileSucceeded, 1, 1);
    post(dialog, JobFinished, 1, 1);
    ASSERT_EQ(quiet.messages.size(), 1u);
    EXPECT_EQ(quiet.messages[0].text, summaryBox("1 of 1 Files anonymized."));
    EXPECT_TRUE(quiet.messages[0].details.isEmpty());
}

}  // namespace

namespace {

// Same-named files of two folders, and a file that is no DICOM file.
TEST(ProgressDialog, TheSummaryCountsTheFailuresAndSuggestsSubFoldersWhenNamesCollided) {
    const struct {
        const char* what;
        bool collide;  // b/IMG1 beside a/IMG1, or of a name of its own
        QString box;
    } cases[] = {
        {"names collided", true,
         summaryBox("1 of 3 Files anonymized.", 2,
                    "1 file was not written because other files of this run had taken their "
                    "names; \" Keep the input's sub-folders in the output folder\" "
                    "(--keep-subfolders) gives each file its own.")},
        {"no collision", false, summaryBox("2 of 3 Files anonymized.", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkingDirectory cwd;
        writePatientFile(cwd.path() / "in" / "a" / "IMG1", "p1");
        writePatientFile(cwd.path() / "in" / "b" / (c.collide ? "IMG1" : "IMG2"), "p2");
        writeBytes(cwd.path() / "in" / "notes.txt", "not a DICOM file\n");
        fs::create_directories(cwd.path() / "out");
        RecordingLog log;
        TestSeam seam;
        TestOwner owner;
        owner.runFolders(cwd.path(), log);
        runToTheEnd(owner, seam);
        ASSERT_EQ(seam.messages.size(), 1u);
        // The summary line itself stays as it is, the box's first.
        EXPECT_EQ(seam.messages[0].text, c.box);
    }
}

// The details of a summary box hold a line for each failed file: they are
// shown large enough to read, and the box can be made larger.
TEST(ProgressDialog, TheDetailsOfABoxAreReadableAndTheBoxResizes) {
    QString details;
    for (int i = 0; i < 40; ++i) details += QString("/in/file%1.dcm: Not a DICOM file.\n").arg(i);
    const auto box = DialogSeam::messageBox(nullptr, "2 of 42 Files anonymized.",
                                            QMessageBox::NoIcon, QMessageBox::Ok, details);
    box->show();
    QCoreApplication::processEvents();
    // "Show Details..." opens them.
    QAbstractButton* toggle = nullptr;
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::ActionRole) toggle = button;
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    QCoreApplication::processEvents();
    auto* area = box->findChild<QTextEdit*>();
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(area->isVisible());
    EXPECT_GE(area->width(), 600);
    EXPECT_GE(area->height(), 300);
    const QSize before = box->size();
    box->resize(before + QSize(200, 150));
    QCoreApplication::processEvents();
    EXPECT_EQ(box->size(), before + QSize(200, 150));
    EXPECT_GT(area->width(), 600);
    box->close();
}

}  // namespace
