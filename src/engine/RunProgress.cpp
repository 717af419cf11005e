/*
 * Counts the reports of a run, words its progress and summary, and copies settings into the job's
 * parameters. ProgressLogger passes reports on to the front end and text on to the log. A success
 * seen by postReport() leaves a progress line in pendingLine_, which the next write() logs after
 * its own text. mutex_ guards that hand-over, as the two calls may come from different threads.
 */
#include "RunProgress.h"

#include "Conditions.h"

void RunProgress::take(int code, const JobReport& report) {
    switch (code) {
        case JobStarted:
        case JobFinished:
            // Taken from both reports, so the figure at the end replaces the one given at the
            // start.
            total_ = report.total;
            break;
        case FileSucceeded:
            ++succeeded_;
            break;
        case FileFailed:
            ++failed_;
            break;
        default:
            break;
    }
}

std::string RunProgress::progressText() const {
    return formatText("Process file(s) ... %d/%d (errors: %d)", done(), total_, failed_);
}

std::string RunProgress::summaryText() const {
    return formatText("%d of %d Files anonymized.", succeeded_, total_);
}

// Sets only the fields listed; others, such as basicProfile, keep what parameters already held.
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
    copyRunValues(values, parameters);
    parameters.basicProfile = extended.basicProfile;
    parameters.keepSubfolders = extended.keepSubfolders;
    // With the choice off the name is empty rather than left at an earlier value.
    parameters.mappingFile = extended.mappingFile ? MappingFileName : "";
}

void ProgressLogger::postReport(int message, const JobReport& report) {
    {
        std::lock_guard lock(mutex_);
        // Messages arrive shifted by WM_REPORT_BASE, while take() expects the bare code.
        const int code = message - WM_REPORT_BASE;
        progress_.take(code, report);
        // Holds one line: a second success before the next write() replaces it with the newer
        // counts.
        if (code == FileSucceeded) pendingLine_ = progress_.progressText();
    }
    // Runs after the lock is released, so a slow front end does not hold up a thread in write().
    if (frontEnd_) frontEnd_->postReport(message, report);
}

bool ProgressLogger::write(std::string_view text, int lineLevel) {
    std::string pending;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the member, so a line is logged at most once; without a log it is
        // dropped.
        pending.swap(pendingLine_);
    }
    if (!log_) return false;
    const bool written = log_->write(text, lineLevel);
    // The result covers the caller's text only, not this extra line.
    if (!pending.empty()) log_->write(pending, 9);
    return written;
}
