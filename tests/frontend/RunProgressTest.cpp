// What the front ends make of a run's reports: the failed files listed with
// the reason the job gave for each, bounded however many failed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "RunProgress.h"

namespace {

// Uses the code both as the message and as the report's own code, as take expects the two
// separately.
void take(RunProgress& progress, int code, const std::string& path, const std::string& text) {
    JobReport report;
    report.code = code;
    report.path = path;
    report.text = text;
    progress.take(code, report);
}

// Splits at line breaks and drops them; an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// An error is held until its file ends and is matched by path. Success discards it, failure lists
// it, and a failed file without an error of its own shows the text of its FileFailed report.
TEST(RunProgress, ListsEachFailedFileWithTheErrorReportedForIt) {
    RunProgress progress;
    take(progress, ReportError, "/in/a.txt", "Not a DICOM file");
    take(progress, FileFailed, "/in/a.txt", "Anonymizing failed.");
    take(progress, ReportError, "/in/b.dcm", "an error that did not end the file");
    take(progress, FileSucceeded, "/in/b.dcm", "");
    take(progress, FileFailed, "/in/c.dcm", "Anonymizing failed.");  // no error of its own
    take(progress, ReportError, "/in/x.dcm", "an error of another file");
    // The line break in the name must come out as a backslash and an n, or this failure would take
    // up two lines of the list.
    take(progress, FileFailed, "/in/d\n.dcm", "Anonymizing failed.");
    EXPECT_EQ(progress.failed(), 3);
    EXPECT_EQ(progress.failureDetails(),
              "/in/a.txt: Not a DICOM file\n"
              "/in/c.dcm: Anonymizing failed.\n"
              "/in/d\\n.dcm: Anonymizing failed.");
}

// The count goes on after the list is full: of 1234 failures 1000 are kept, and the closing line
// names the other 234, which makes 1001 lines.
TEST(RunProgress, ListsTheFirstThousandFailedFilesAndCountsTheRest) {
    RunProgress progress;
    // Without failures there is no text at all, not even a closing line.
    EXPECT_EQ(progress.failureDetails(), "");
    const int failures = 1234;
    for (int i = 0; i < failures; ++i) {
        const std::string path = "/in/f" + std::to_string(i);
        take(progress, ReportError, path, "reason " + std::to_string(i));
        take(progress, FileFailed, path, "Anonymizing failed.");
    }
    EXPECT_EQ(progress.failed(), failures);
    EXPECT_EQ(progress.failedFiles().size(), 1000u);
    const std::vector<std::string> shown = lines(progress.failureDetails());
    ASSERT_EQ(shown.size(), 1001u);
    EXPECT_EQ(shown.front(), "/in/f0: reason 0");
    EXPECT_EQ(shown[999], "/in/f999: reason 999");
    EXPECT_EQ(shown.back(), "... and 234 more files failed.");
}

}  // namespace

TEST(RunProgress, ListsTheFilesWhosePixelsWereBlankedAfterTheFailedOnes) {
    RunProgress progress;
    const std::string blanked = "Identifying text blanked in the pixels (frame 1: 2 words).";
    take(progress, ReportInfo, "/in/a.dcm", blanked);
    take(progress, ReportInfo, "/in/a.dcm", "File saved to '/out/a.dcm'");
    take(progress, FileSucceeded, "/in/a.dcm", "");
    take(progress, ReportError, "/in/b.dcm", "Not a DICOM file");
    take(progress, FileFailed, "/in/b.dcm", "Anonymizing failed.");
    EXPECT_EQ(progress.succeeded(), 1);
    EXPECT_EQ(progress.failureDetails(), "/in/b.dcm: Not a DICOM file\n/in/a.dcm: " + blanked);

    // A file blanked by a region rule, and with every word, is named for
    // each; other reports of the same start are not.
    const std::string rule = "Pixels blanked by the rule \"Acme US\" in every frame.";
    const std::string text = "Text blanked in the pixels (frame 1: 3 words).";
    take(progress, ReportInfo, "/in/c.dcm", rule);
    take(progress, ReportInfo, "/in/c.dcm", text);
    take(progress, ReportInfo, "/in/c.dcm", "Pixels of the file are fine.");
    take(progress, FileSucceeded, "/in/c.dcm", "");
    EXPECT_EQ(progress.failureDetails(), "/in/b.dcm: Not a DICOM file\n/in/a.dcm: " + blanked +
                                             "\n/in/c.dcm: " + rule + "\n/in/c.dcm: " + text);
}

namespace {

// A run's summary: the Part's text for a whole run; after a cancel, the
// files handled of those found, and how each ended.
TEST(RunProgress, TheSummaryOfACancelledRunSaysSoAndCountsWhatItHandled) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "whole");
        RunProgress progress;
        JobReport started;
        started.total = 5;
        progress.take(JobStarted, started);
        take(progress, FileSucceeded, "/in/a.dcm", "");
        take(progress, ReportError, "/in/b.dcm", "Not a DICOM file");
        take(progress, FileFailed, "/in/b.dcm", "Anonymizing failed.");
        take(progress, FileSucceeded, "/in/c.dcm", "");
        if (cancelled) progress.cancel();
        // A cancelled job reports the files it handled as its total.
        JobReport finished;
        finished.total = cancelled ? 3 : 5;
        progress.take(JobFinished, finished);
        EXPECT_EQ(progress.summaryText(),
                  cancelled ? "Cancelled after 3 of 5 files: 2 anonymized, 1 failed."
                            : "2 of 5 Files anonymized.");
    }
}

}  // namespace
