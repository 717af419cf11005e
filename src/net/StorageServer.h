// The storage SCP: listens on a port under an AE title, takes associations
// of the callers it allows (each on a thread of its own), answers C-ECHO,
// and writes every instance of a C-STORE into the spool before its response
// says success. What cannot be kept whole (a full disk, an instance over the
// size limit, a data set that does not parse or whose UIDs disagree with its
// command) gets a refusal status and leaves nothing in the spool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayOptions.h"
#include "Spool.h"

struct T_ASC_Network;
struct T_ASC_Association;

namespace obscurion::net {

// The statuses of a C-STORE response this server gives.
inline constexpr std::uint16_t StatusSuccess = 0x0000;
inline constexpr std::uint16_t StatusOutOfResources = 0xA700;
inline constexpr std::uint16_t StatusDataSetMismatch = 0xA900;
inline constexpr std::uint16_t StatusCannotUnderstand = 0xC000;

struct StorageServerSettings {
    int port = 0;
    std::string aeTitle = "OBSCURION";
    std::vector<AllowedCaller> allow;  // empty: every caller
    std::uint64_t maxInstanceSize = DefaultMaxInstanceSize;
    int maxAssociations = 32;
};

class StorageServer {
  public:
    // `stored` is called with each instance's name in the spool once it is
    // there (on the association's thread); `log` with each line to log.
    using Stored = std::function<void(const std::string& spoolName)>;
    using Log = std::function<void(const std::string& line)>;

    StorageServer(StorageServerSettings settings, Spool& spool, Stored stored, Log log);
    ~StorageServer();
    StorageServer(const StorageServer&) = delete;
    StorageServer& operator=(const StorageServer&) = delete;

    // Opens the port; false with the reason in `error`.
    bool open(std::string& error);
    // Takes associations on a thread of its own until stop().
    void start();
    // Takes no new association, lets each association finish the instance
    // in hand (answered), ends it and returns once every thread is done.
    void stop();

  private:
    struct Association;
    void acceptLoop();
    void serve(T_ASC_Association* association);
    bool negotiate(T_ASC_Association* association);
    // Receives one C-STORE's data set into the spool and answers it.
    bool store(T_ASC_Association* association, unsigned char presentationContext, void* request);
    bool allowed(const std::string& callingAe, const std::string& host) const;
    void reapFinished();

    StorageServerSettings settings_;
    Spool& spool_;
    Stored stored_;
    Log log_;
    T_ASC_Network* network_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;  // guards associations_
    std::list<std::unique_ptr<Association>> associations_;
};

}  // namespace obscurion::net
