// Anonymized outputs waiting to be sent on to the destination with C-STORE.
// The queue is kept on disk, one small file per output, so that it survives
// a restart; a ledger of what the destination acknowledged keeps an
// instance whose output is the same from being sent a second time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Peer.h"
#include "StoreSender.h"

namespace obscurion::net {

class ForwardQueue {
  public:
    using Delay = std::chrono::milliseconds;

    // stateFolder keeps the queue (durable: an entry is on disk, fsynced,
    // before enqueue returns). `log` takes a line per output forwarded,
    // skipped or failed, from the sender thread and from enqueue's callers.
    // A failed send is tried again after `firstRetryDelay`, then after twice
    // as long each time, up to `maxRetryDelay`.
    ForwardQueue(std::filesystem::path stateFolder, Peer destination, std::string callingAeTitle,
                 std::function<void(const std::string& line)> log,
                 Delay firstRetryDelay = std::chrono::seconds(1),
                 Delay maxRetryDelay = std::chrono::seconds(60));
    // Stops the sender thread; entries not yet sent stay queued on disk.
    ~ForwardQueue();
    ForwardQueue(const ForwardQueue&) = delete;
    ForwardQueue& operator=(const ForwardQueue&) = delete;

    // An anonymized file, placed; sent later on a thread of its own. False
    // (and a log line) when its entry cannot be put on disk: it is not queued.
    bool enqueue(const std::filesystem::path& output);
    // Starts (or resumes, after a restart) sending what is queued.
    void start();
    // Finishes the send in hand, then returns.
    void stopAndWait();
    std::size_t pending() const;
    // How many outputs the destination has acknowledged, here and in earlier runs.
    std::size_t acknowledged() const;

    // The wait after a failed attempt that waited `previous` (zero: none yet).
    static Delay nextRetryDelay(Delay previous, Delay first, Delay max);

    // For the tests of a crash: called on the sender thread each time the
    // destination acknowledged an output, before the ledger records it.
    void setAcknowledgedHook(std::function<void()> hook) { acknowledgedHook_ = std::move(hook); }

  private:
    struct Entry {
        std::uint64_t sequence = 0;
        std::filesystem::path file;    // the entry in the queue folder
        std::filesystem::path output;  // what it sends
    };

    void loadQueue();
    void loadLedger();
    void run();
    void resolveUncertain(StoreSender& sender, std::vector<std::filesystem::path>& files,
                          std::vector<std::pair<Entry, std::string>>& sending);
    void markSending(const std::vector<std::pair<Entry, std::string>>& sending);
    bool recordSent(const std::string& key);
    void drop(const Entry& entry, bool failed, const std::string& reason = {});
    std::string destinationText() const;

    std::filesystem::path stateFolder_;
    std::filesystem::path queueFolder_;
    std::filesystem::path failedFolder_;
    std::filesystem::path ledgerPath_;
    std::filesystem::path sendingPath_;  // the entries of the batch being sent
    Peer destination_;
    std::string callingAeTitle_;
    std::function<void(const std::string&)> log_;
    Delay firstRetryDelay_;
    Delay maxRetryDelay_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> entries_;
    std::set<std::string> uncertain_;  // entries being sent when the last run ended
    std::function<void()> acknowledgedHook_;
    std::set<std::string> sent_;  // SOP Instance UID and digest of each acknowledged output
    std::uint64_t nextSequence_ = 1;
    bool stopping_ = false;
    std::thread thread_;
    std::mutex ledgerMutex_;
};

}  // namespace obscurion::net
