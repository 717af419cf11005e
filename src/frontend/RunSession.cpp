/*
 * Runs one job on its own thread and announces its end first through the handler, then through
 * flags and a condition variable that other threads query or wait on.
 */
#include "RunSession.h"

#include <exception>
#include <utility>

#include "AnonymizationJob.h"

RunSession::~RunSession() { wait(); }

void RunSession::start(JobParameters& parameters, EndHandler onEnd) {
    worker_ = std::thread([this, &parameters, onEnd = std::move(onEnd)] {
        RunEnd end;
        try {
            AnonymizationJob job(parameters);
            job.run();
        } catch (const std::exception& e) {
            end = {true, e.what()};
        } catch (...) {
            end = {true, "unknown error"};
        }
        // Called without the mutex, so the handler may query the session; an exception from it
        // would terminate the program.
        if (onEnd) onEnd(end);
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        endedChanged_.notify_all();
    });
    // Reached only if the thread was created. A quick worker may set ended_ first, so ended()
    // tests both flags.
    std::lock_guard lock(mutex_);
    started_ = true;
}

bool RunSession::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool RunSession::ended() const {
    std::lock_guard lock(mutex_);
    return started_ && ended_;
}

bool RunSession::running() const {
    std::lock_guard lock(mutex_);
    return started_ && !ended_;
}

void RunSession::wait() {
    if (worker_.joinable()) worker_.join();
}

bool RunSession::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an end already announced is not missed.
    return endedChanged_.wait_for(lock, timeout, [this] { return !started_ || ended_; });
}
