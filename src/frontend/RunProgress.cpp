/*
 * Turns the reports of a running job into counts, short lists of files and the texts shown or
 * logged about them. ProgressLogger receives each report, feeds it to the progress record under
 * its mutex, and then hands it on to the front end if there is one. Lines it prepares on the way
 * wait until the next log write, which puts them after its own text. The record does no locking
 * itself, so whoever shares it between threads must guard it as ProgressLogger does.
 */
#include "RunProgress.h"

#include "Conditions.h"
#include "TextEscape.h"

void RunProgress::take(int code, const JobReport& report) {
    switch (code) {
        case JobStarted:
            // found_ keeps the number from the start, since JobFinished may replace total_; the
            // text of a cancelled run relies on it.
            total_ = found_ = report.total;
            break;
        case JobFinished:
            total_ = report.total;
            break;
        case FileSucceeded:
            ++succeeded_;
            // An error reported for a file that succeeded after all must not explain a later
            // failure.
            lastErrorPath_.clear();
            lastError_.clear();
            break;
        case FileFailed:
            ++failed_;
            {
                // The job reports a file's error just before its failure.
                const bool explained = lastErrorPath_ == report.path && !lastError_.empty();
                // Only the latest error is kept, and it counts only when its path is this file's;
                // otherwise the failure's own text is the reason.
                lastFailure_ = {report.path, explained ? lastError_ : report.text};
                // Counted before the limit on the list applies, so collisions among unlisted
                // failures count too.
                if (lastFailure_.reason.ends_with(KeepSubfoldersHint)) ++collisions_;
                if (failedFiles_.size() < ListedFailures) failedFiles_.push_back(lastFailure_);
            }
            lastErrorPath_.clear();
            lastError_.clear();
            break;
        case ReportError:
            lastErrorPath_ = report.path;
            lastError_ = report.text;
            break;
        case ReportInfo:
            // Files whose pixels had identity blanked are listed too: someone
            // should look at them.
            if (takesDetail(report.text) && blankedFiles_.size() < ListedFailures) {
                // The limit counts entries, not files: a file with two such reports takes two
                // places.
                blankedFiles_.push_back({report.path, report.text});
            }
            break;
        default:
            break;
    }
}

bool RunProgress::takesDetail(const std::string& text) {
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    return text.rfind(BlankedPixelsReport, 0) == 0 || text.rfind(RuleBlankedReport, 0) == 0 ||
           text.rfind(TextBlankedReport, 0) == 0;
}

std::string RunProgress::progressText() const {
    return formatText("Process file(s) ... %d/%d (errors: %d)", done(), total_, failed_);
}

std::string RunProgress::summaryText() const {
    if (cancelled_) {
        return formatText("Cancelled after %d of %d files: %d anonymized, %d failed.", done(),
                          found_, succeeded_, failed_);
    }
    return formatText("%d of %d Files anonymized.", succeeded_, total_);
}

std::string RunProgress::collisionText() const {
    if (collisions_ == 0) return {};
    return formatText(
        "%d %s not written because other files of this run had taken their names; \" Keep the "
        "input's sub-folders in the output folder\" (--keep-subfolders) gives each file its own.",
        collisions_, collisions_ == 1 ? "file was" : "files were");
}

std::string RunProgress::failureDetails() const {
    std::string details;
    auto addLine = [&details](const std::string& line) {
        if (!details.empty()) details += '\n';
        details += line;
    };
    for (const FailedFile& file : failedFiles_) {
        addLine(obscurion::escapeText(file.path) + ": " + obscurion::escapeText(file.reason));
    }
    // The list stops at its limit while failed_ goes on counting: 5 failures with 3 listed leave 2
    // for the closing line. Blanked files beyond their limit get no such line.
    const int unlisted = failed_ - static_cast<int>(failedFiles_.size());
    if (unlisted > 0) addLine(formatText("... and %d more files failed.", unlisted));
    for (const FailedFile& file : blankedFiles_) {
        addLine(obscurion::escapeText(file.path) + ": " + obscurion::escapeText(file.reason));
    }
    return details;
}

void copyRunValues(const Settings& values, JobParameters& parameters) {
    parameters.inputPath = values.inputPath;
    parameters.outputPath = values.outputPath;
    parameters.overwriteExisting = values.overwriteExisting;
    parameters.singleFile = values.singleFile;
    parameters.incrementPatientId = values.incrementPatientId;
    parameters.anonymizeAccessionNumber = values.anonymizeAccessionNumber;
    parameters.anonymizeComments = values.anonymizeComments;
    parameters.anonymizePhysicians = values.anonymizePhysicians;
    parameters.anonymizeInstitution = values.anonymizeInstitution;
    parameters.changeBirthDate = values.changeBirthDate;
    parameters.setAllDatesToCurrent = values.setAllDatesToCurrent;
    parameters.newPatientName = values.newPatientName;
    parameters.newPatientId = values.newPatientId;
    parameters.physiciansName = values.physiciansName;
    parameters.institutionName = values.institutionName;
    parameters.workers = 0;  // a thread for each core
}

void copyRunValues(const Settings& values, const ExtendedSettings& extended,
                   JobParameters& parameters) {
    // The shorter overload sets the common values and leaves the extended ones alone, so they are
    // filled in here.
    copyRunValues(values, parameters);
    parameters.basicProfile = extended.basicProfile;
    parameters.keepIntervals = extended.keepIntervals;
    parameters.pixelCheck = extended.pixelCheck;
    parameters.pixelRules = extended.pixelRules;
    parameters.blankAllText = extended.blankAllText;
    parameters.keepSubfolders = extended.keepSubfolders;
    parameters.mappingFile = extended.mappingFile ? MappingFileName : "";
    parameters.keyedPatientId = extended.keyedPatientId;
}

void ProgressLogger::postReport(int message, const JobReport& report) {
    {
        std::lock_guard lock(mutex_);
        const int code = message - WM_REPORT_BASE;
        progress_.take(code, report);
        // A newer line replaces one not yet written, so several successes between two log writes
        // leave only the latest count.
        if (code == FileSucceeded) pendingLine_ = progress_.progressText();
        if (code == FileFailed) {
            const FailedFile& file = progress_.lastFailure();
            pendingFailure_ = "Failed: " + file.path + ": " + file.reason;
        }
    }
    // Called after the mutex is released, so a slow front end doesn't hold up other threads'
    // reports and log writes.
    if (frontEnd_) frontEnd_->postReport(message, report);
}

bool ProgressLogger::write(std::string_view text, int lineLevel) {
    std::string pending;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the stored lines under the lock, so each is taken by one call only.
        // Without a log they are dropped.
        pending.swap(pendingLine_);
        failure.swap(pendingFailure_);
    }
    if (!log_) return false;
    const bool written = log_->write(text, lineLevel);
    if (!pending.empty()) log_->write(pending, 9);
    // Needed only when the log's level is below that of error reports; level 0 is used for the
    // line then. The result returned is that of the caller's text alone.
    if (!failure.empty() && log_->level() < reportLogLevel(ReportError)) log_->write(failure, 0);
    return written;
}
