// The worker thread of one run, as both programs start it: it constructs and
// runs an AnonymizationJob, and an exception that escapes the job (the job
// throws nothing of its own; a failure of the library or of memory) ends the
// run early but not the program. Owned by whoever owns the run's records;
// the destructor waits for the worker, so it goes before they do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "JobTypes.h"

// How the worker ended.
struct RunEnd {
    bool failed = false;  // an exception escaped the job
    // Then its text: what() of a std::exception (which may be empty), else
    // "unknown error".
    std::string failure;
};

class RunSession {
  public:
    // Called on the worker thread once the job is over, as its last act.
    using EndHandler = std::function<void(const RunEnd& end)>;

    RunSession() = default;
    ~RunSession();
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    // Starts the worker over `parameters`, which with all it points to must
    // outlive it. Once only.
    void start(JobParameters& parameters, EndHandler onEnd);

    // Whether the worker has been started.
    bool started() const;
    // Whether the worker has been started and has ended (after its handler).
    bool ended() const;
    // Whether the worker has been started and has not ended yet.
    bool running() const;
    // Waits until the worker has ended (at once when none was started).
    void wait();
    // The same for at most `timeout`; true when no worker is left running.
    bool waitFor(std::chrono::milliseconds timeout);

  private:
    std::thread worker_;
    mutable std::mutex mutex_;
    std::condition_variable endedChanged_;
    bool started_ = false;  // guarded by mutex_
    bool ended_ = false;    // guarded by mutex_
};
