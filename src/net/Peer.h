// A DICOM application on the network: its AE title, host and port.
#pragma once

#include <optional>
#include <string>

namespace obscurion::net {

struct Peer {
    std::string aeTitle;
    std::string host;
    int port = 0;
};

// "AE@HOST:PORT" -> Peer; std::nullopt with no AE, an AE over 16 characters,
// no host or a port outside 1..65535.
std::optional<Peer> parsePeer(const std::string& text);

}  // namespace obscurion::net
