// Sends files to a peer with C-STORE, all on one association.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Peer.h"

class DcmSCU;

namespace obscurion::net {

struct StoreOutcome {
    enum class State {
        stored,      // the peer answered success or a warning
        refused,     // the peer answered a failure status, or nothing it accepts fits the file
        notSent,     // no association, or it broke off: worth trying again later
        unreadable,  // the file cannot be read as DICOM
    };
    State state = State::notSent;
    std::uint16_t status = 0;  // the DIMSE status of the peer's answer, when it answered
    std::string reason;        // why it was not stored, in plain words
    // notSent after the request went out without an answer: the peer may
    // have stored it.
    bool maybeStored = false;
};

class StoreSender {
  public:
    StoreSender(Peer peer, std::string callingAeTitle);
    // Seconds to wait for the peer to connect and to answer.
    void setTimeout(int seconds) { timeout_ = seconds; }
    // Sends the files in order, one outcome per file. Each file is offered
    // in its own transfer syntax, and in the uncompressed little endian ones
    // as a fallback, which it is converted to only when the peer does not
    // accept its own and the conversion loses nothing.
    // `onOutcome`, when set, is told each file's outcome as soon as it is known.
    using OutcomeHandler = std::function<void(std::size_t index, const StoreOutcome& outcome)>;
    std::vector<StoreOutcome> send(const std::vector<std::filesystem::path>& files,
                                   const OutcomeHandler& onOutcome = {});
    // Whether the peer holds each file's instance already, asked with a
    // C-FIND at image level; nothing for a file when it cannot tell (it
    // offers no query, or the file lacks its study's and series' UIDs).
    std::vector<std::optional<bool>> held(const std::vector<std::filesystem::path>& files);

  private:
    Peer peer_;
    std::string callingAeTitle_;
    int timeout_ = 30;
};

// Whether a DIMSE status of a C-STORE answer means the instance is stored
// (success, or one of the warnings that store it all the same).
bool isStored(std::uint16_t status);

// Leaves DCMTK's network module only its warnings and errors (once for the process).
void quietNetworkLog();

// Points a DCMTK SCU at the peer, as `callingAeTitle`, waiting `timeout`
// seconds to connect and for each answer: the same set-up for every
// association the gateway opens.
void configureScu(DcmSCU& scu, const Peer& peer, const std::string& callingAeTitle, int timeout);

}  // namespace obscurion::net
