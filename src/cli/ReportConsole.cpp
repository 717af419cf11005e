#include "ReportConsole.h"

#include <cstdio>

#include "Console.h"
#include "TextEscape.h"

void ReportConsole::postReport(int message, const JobReport& report) {
    const int code = message - WM_REPORT_BASE;
    // Without the verbose lines, a detail line changes nothing here but the
    // list of files whose pixels were blanked: the others are not queued
    // (some 27 lines of each file's 30).
    if (!verbose_ && code == ReportInfo && !RunProgress::takesDetail(report.text)) return;
    bool wake;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({code, report});
        wake = code == JobFinished || queue_.size() >= WakeQueueLength;
        if (wake) wakeRequested_ = true;
    }
    if (wake) ready_.notify_one();
}

void ReportConsole::abort(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        // An empty text would read as "not aborted" in consume.
        aborted_ = reason.empty() ? "unknown error" : reason;
    }
    ready_.notify_one();
}

void ReportConsole::consume(JobParameters& parameters) {
    for (;;) {
        std::deque<Posted> batch;
        std::string aborted;
        {
            std::unique_lock lock(mutex_);
            ready_.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return wakeRequested_ || !aborted_.empty() ||
                       (!cancelled_ && interruptRequested_.load() != 0);
            });
            wakeRequested_ = false;
            batch.swap(queue_);
            aborted = aborted_;
        }
        if (!cancelled_ && interruptRequested_.load() != 0) {
            cancelled_ = true;
            progress_.cancel();
            parameters.cancelRequested.store(1);
            clearProgress();
            printError("interrupted; the file in hand is finished, no other file is started");
        }
        for (const Posted& posted : batch) {
            handle(posted.code, posted.report);
            if (posted.code == JobFinished) return;
        }
        if (!aborted.empty()) {
            clearProgress();
            printError(aborted);
            return;
        }
    }
}

int ReportConsole::summarize() {
    if (!finished_) return ExitFilesFailed;
    const std::string summary = progress_.summaryText();
    log_.write(summary, 0);
    printLine(summary);
    // Same-named files of folders apart: the way to give each its output.
    if (const std::string advice = progress_.collisionText(); !advice.empty()) {
        log_.write(advice, 0);
        printLine(advice);
    }
    if (cancelled_) return ExitInterrupted;
    // A run of no files fails, unless it started: a shard that the input's
    // files all passed by.
    if ((progress_.total() == 0 && !started_) || progress_.failed() > 0 ||
        progress_.succeeded() < progress_.total()) {
        return ExitFilesFailed;
    }
    return ExitSuccess;
}

void ReportConsole::handle(int code, const JobReport& report) {
    if (code < JobStarted || code > ReportNotice) return;
    if (verbose_) printLine(reportLogLine(report));
    progress_.take(code, report);
    switch (code) {
        case JobStarted:
            started_ = true;
            drawProgress(true);
            break;
        case FileSucceeded:
            if (verbose_) printLine(progress_.progressText());
            drawProgress(false);
            break;
        case FileFailed:
            // Without the verbose lines the user would not learn which file failed.
            if (!verbose_) {
                clearProgress();
                printError(report.name + " failed: " + lastError_);
            }
            lastError_.clear();
            drawProgress(false);
            break;
        case JobFinished: {
            finished_ = true;
            if (started_) drawProgress(true);
            if (progressShown_) std::fputs("\n", progressStream_);
            progressShown_ = false;
            break;
        }
        case ReportNotice:
            clearProgress();
            printError(report.text);
            break;
        case ReportError:
            lastError_ = report.text;
            // Errors about the run as a whole (no file named) always reach the user.
            if (report.name.empty()) {
                clearProgress();
                printError(report.text);
            }
            break;
        default:
            break;
    }
}

void ReportConsole::printLine(const std::string& line) {
    std::fputs(obscurion::escapeText(line).c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void ReportConsole::drawProgress(bool force) {
    if (!terminal_ || verbose_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && progressShown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const std::string text = obscurion::escapeText(progress_.progressText());
    // A cancelled run's total drops to the files it handled, and its line
    // gets shorter: the end of the longer line must not stay behind it.
    const std::size_t left =
        progressShown_ && shownLength_ > text.size() ? shownLength_ - text.size() : 0;
    std::fprintf(progressStream_, "\r%s%s", text.c_str(), std::string(left, ' ').c_str());
    std::fflush(progressStream_);
    progressShown_ = true;
    shownLength_ = text.size() + left;
}

void ReportConsole::clearProgress() {
    if (!progressShown_) return;
    std::fprintf(progressStream_, "\r%s\r", std::string(shownLength_, ' ').c_str());
    std::fflush(progressStream_);
    progressShown_ = false;
}
