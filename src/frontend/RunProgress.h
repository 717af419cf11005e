// What both front ends (the progress dialog and obscurion-cli) make of a
// run's reports: the counts of succeeded and failed files, the progress and
// summary texts, the values a run takes from the settings, and the hand-over
// that keeps the progress lines of the log in step with the job's own lines.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ExtendedSettings.h"
#include "JobTypes.h"
#include "LogWriter.h"
#include "Settings.h"

// A file that failed, and why: the text of the last error reported for it
// (as its log lines hold it), else the failure report's own text.
struct FailedFile {
    std::string path;
    std::string reason;
    bool operator==(const FailedFile&) const = default;
};

// Counts the files of one run as its reports arrive in posting order, and
// lists the first files that failed with their reasons. A plain value owned
// by whoever reads the reports; not shared between threads.
class RunProgress {
  public:
    // The failed files listed; those beyond are only counted.
    static constexpr std::size_t ListedFailures = 1000;

    // Takes one report: JobStarted and JobFinished give the total,
    // FileSucceeded and FileFailed are counted, a ReportError is kept as the
    // reason of the file it names should that file fail next; other codes
    // change nothing.
    void take(int code, const JobReport& report);
    // Whether take() does anything with a detail line (ReportInfo) of this
    // text: only those that say a file's pixels were blanked are listed.
    static bool takesDetail(const std::string& text);

    int succeeded() const { return succeeded_; }
    int failed() const { return failed_; }
    int done() const { return succeeded_ + failed_; }
    int total() const { return total_; }

    // "Process file(s) ... %d/%d (errors: %d)"
    std::string progressText() const;
    // "%d of %d Files anonymized."; after a cancel, "Cancelled after N of M
    // files: K anonymized, F failed." (N handled of the M found).
    std::string summaryText() const;
    // When files failed because other files of the run had taken their
    // output names: "N files were not written because other files of this
    // run had taken their names; " Keep the input's sub-folders in the
    // output folder" (--keep-subfolders) gives each file its own."; else empty.
    std::string collisionText() const;
    int collisions() const { return collisions_; }
    // The run was cancelled (Cancel, Ctrl-C): its summary says so.
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }

    // The file that failed last, listed or not, with its reason.
    const FailedFile& lastFailure() const { return lastFailure_; }
    // The first ListedFailures failed files, in the order they failed.
    const std::vector<FailedFile>& failedFiles() const { return failedFiles_; }
    // A line "<path>: <reason>" for each listed file (escaped as in the
    // log), then "... and N more files failed." when there were more, then
    // a line "<path>: <report>" for each file whose pixels were blanked (by
    // a region rule, with every word, or for identity found there), each
    // report of its own; empty when there is none.
    std::string failureDetails() const;
    // The files whose pixels were blanked, with the report that said so.
    const std::vector<FailedFile>& blankedFiles() const { return blankedFiles_; }
    static constexpr const char* BlankedPixelsReport = "Identifying text blanked in the pixels";
    static constexpr const char* RuleBlankedReport = "Pixels blanked by the rule";
    static constexpr const char* TextBlankedReport = "Text blanked in the pixels";

  private:
    int succeeded_ = 0;
    int failed_ = 0;
    int total_ = 0;
    int found_ = 0;       // the files the run started with
    int collisions_ = 0;  // failed files whose names others had taken
    bool cancelled_ = false;
    std::vector<FailedFile> failedFiles_;
    FailedFile lastFailure_;
    std::vector<FailedFile> blankedFiles_;
    // The last error reported since the last file's result, and its file.
    std::string lastErrorPath_;
    std::string lastError_;
};

// Copies the values of a run into `parameters`: the paths, the three run
// flags and the patient values as the caller holds them (the main window's
// controls, or the command line), the attribute groups and the replacement
// names as stored. The pointers and the cancel flag are left alone.
void copyRunValues(const Settings& values, JobParameters& parameters);
// The same, with the choices kept beside config.dat.
void copyRunValues(const Settings& values, const ExtendedSettings& extended,
                   JobParameters& parameters);

// Stands between a job and its front end. Every report is passed on
// unchanged; the level-9 progress line of each succeeded file is written
// right after the job's own line for that file, on the worker thread, so
// the log reads in order however late the front end handles its reports.
// Each failed file gets a level-0 line "Failed: <path>: <reason>" after its
// own, so that a log that keeps no error lines names it all the same (one
// that keeps them has its "ERR:" line already).
// (The job posts a report before it logs it, so the first line written
// after a FileSucceeded post is that file's result line.) Owned by the
// front end; it must outlive the job's run().
class ProgressLogger : public ProgressWindow, public LogWriter {
  public:
    // Either may be null: nothing is posted, or nothing is logged.
    ProgressLogger(ProgressWindow* frontEnd, LogWriter* log) : frontEnd_(frontEnd), log_(log) {}

    // Points the job's parameters at this hand-over.
    void attach(JobParameters& parameters) {
        parameters.progressWindow = this;
        parameters.log = this;
    }

    void postReport(int message, const JobReport& report) override;
    bool write(std::string_view text, int lineLevel) override;
    int level() const override { return log_ ? log_->level() : 0; }

  private:
    ProgressWindow* frontEnd_;
    LogWriter* log_;
    std::mutex mutex_;  // the job is single-threaded today; this keeps it safe if not
    RunProgress progress_;
    std::string pendingLine_;
    std::string pendingFailure_;
};
