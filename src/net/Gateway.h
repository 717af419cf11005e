// The network gateway: the storage SCP takes instances into the spool, and
// one worker anonymizes them in the order they arrived with the run's
// settings, as a folder run of those files would (the job's own work, one
// file at a time, into OUTPUT under the same names), hands each placed
// output on, and only then removes its spool copy. An instance the run
// fails goes to the quarantine folder with its reason beside it; one whose
// output cannot be placed (a full disk) waits, and is tried again. Started
// again, it first treats what the spool still holds.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "GatewayOptions.h"
#include "JobTypes.h"
#include "LogWriter.h"
#include "Spool.h"
#include "StorageServer.h"

class AnonymizationJob;

namespace obscurion::net {

class Gateway : private ProgressWindow {
  public:
    // False when the output could not be handed on (the forward queue could
    // not keep it): the spool copy stays, and the instance is tried again.
    using Placed = std::function<bool(const std::filesystem::path& output)>;

    // `parameters` are the run's, as for a folder run into OUTPUT; the
    // gateway points their reports at itself and their log at `log` (which
    // may be null). Both must outlive the gateway.
    Gateway(GatewayOptions options, JobParameters& parameters, LogWriter* log);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Called on the worker's thread with each output placed, before its
    // spool copy goes (the forward queue takes it from there).
    void setOnPlaced(Placed onPlaced) { onPlaced_ = std::move(onPlaced); }

    // Readies the spool and the run, opens the port and starts; false with
    // the reason in `error`.
    bool start(std::string& error);
    // Takes no new instance, answers those being received, finishes the one
    // being anonymized and returns; what is left waits in the spool.
    void stop();

    struct Counts {
        int received = 0;
        int written = 0;
        int failed = 0;
    };
    Counts counts() const;
    // Whether every instance received so far has been treated: nothing
    // waits in the spool and none is in hand.
    bool idle() const;

  private:
    void postReport(int message, const JobReport& report) override;
    void log(const std::string& line);
    void work();
    // Anonymizes one spooled instance, or quarantines it; false when it
    // stays in the spool to be tried again (its output could not be placed).
    bool treat(const std::string& name);

    GatewayOptions options_;
    JobParameters& parameters_;
    LogWriter* log_;
    Placed onPlaced_;
    Spool spool_;
    std::string quarantine_;
    std::unique_ptr<AnonymizationJob> job_;
    std::unique_ptr<StorageServer> server_;
    std::string lastError_;  // of the file in hand, on the worker's thread

    mutable std::mutex mutex_;  // guards the queue, the counts and stopping_
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    Counts counts_;
    bool stopping_ = false;
    bool busy_ = false;  // an instance is in hand
    std::thread worker_;
};

}  // namespace obscurion::net
