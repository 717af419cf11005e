// The command-line counterpart of the progress dialog. The job posts copies
// of its reports from the worker thread; the main thread takes them in
// posting order, counts the files, shows the progress, echoes the report
// lines in verbose mode and logs the summary. (The progress line of each
// succeeded file is logged on the worker thread by the ProgressLogger in
// front of this console, so that it follows that file's lines.) Owned by
// main() and outlives the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "JobTypes.h"
#include "LogWriter.h"
#include "RunProgress.h"

class ReportConsole : public ProgressWindow {
  public:
    // `interruptRequested` is set (by a signal handler) when the user asks
    // the run to stop; `terminal` tells whether `progress`, the stream of the
    // in-place progress line (standard error, so that standard output keeps
    // only the run's own lines), is one.
    ReportConsole(LogWriter& log, bool verbose, bool terminal,
                  const std::atomic<int>& interruptRequested, std::FILE* progress = stderr)
        : log_(log),
          verbose_(verbose),
          terminal_(terminal),
          interruptRequested_(interruptRequested),
          progressStream_(progress) {}

    // Worker thread: queue the copy and return at once. The main thread looks
    // at the queue ten times a second anyway, so it is woken only for the end
    // of the run or a long queue: waking it for each of the thirty-odd reports
    // of every file would cost more than the file itself on small files.
    void postReport(int message, const JobReport& report) override;

    // Worker thread: the job ended without its JobFinished report.
    void abort(const std::string& reason);

    // Main thread: handles reports until the job has reported its end (or died).
    void consume(JobParameters& parameters);

    // Main thread, once the worker has ended, so that the summary follows the
    // job's last log line: logs and prints the summary as the dialog does;
    // answers the exit code. After an interrupt the job's total is the number
    // of files it handled, so the summary tells how many of those failed.
    int summarize();

  private:
    struct Posted {
        int code;
        JobReport report;
    };

    void handle(int code, const JobReport& report);
    // One line on stdout, its control characters escaped as in the log.
    void printLine(const std::string& line);
    // The in-place progress line, only on a terminal and without verbose
    // lines, redrawn at most ten times a second unless forced. A shorter
    // line blanks what is left of the longer one it replaces.
    void drawProgress(bool force);
    // Blanks the progress line so that a message can take its place; the
    // next draw brings it back.
    void clearProgress();

    LogWriter& log_;
    const bool verbose_;
    const bool terminal_;
    const std::atomic<int>& interruptRequested_;
    std::FILE* const progressStream_;

    static constexpr std::size_t WakeQueueLength = 4096;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Posted> queue_;    // guarded by mutex_
    bool wakeRequested_ = false;  // guarded by mutex_
    std::string aborted_;         // guarded by mutex_

    RunProgress progress_;
    bool started_ = false;
    bool finished_ = false;
    bool cancelled_ = false;
    std::string lastError_;  // the last error text of the file in hand
    bool progressShown_ = false;
    std::size_t shownLength_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};
