// What the command line asks of the network gateway: the port and AE title
// it listens on, the callers it takes, where received instances wait and
// where those the run fails go, and the peers it forwards to and pulls from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace obscurion::net {

// A caller that --allow lets in: its calling AE title and, when given, the
// host it must call from (an address or a name, compared as the system
// gives the caller's address).
struct AllowedCaller {
    std::string aeTitle;
    std::string host;  // empty: any host
    bool operator==(const AllowedCaller&) const = default;
};

// "AE" or "AE@HOST"; nothing for an empty AE, one over 16 characters, or
// an empty host after "@".
std::optional<AllowedCaller> parseAllowedCaller(const std::string& text);

// The largest instance taken by default: larger ones are refused.
inline constexpr std::uint64_t DefaultMaxInstanceSize = std::uint64_t{4} << 30;  // 4 GiB

struct GatewayOptions {
    int listenPort = 0;  // 0: no gateway, a folder run
    std::string aeTitle = "OBSCURION";
    std::vector<AllowedCaller> allow;  // empty: every caller
    // Where received instances wait for their turn, and where those the
    // run fails go with their reasons. Both hold identifying data; empty:
    // beside OUTPUT, as OUTPUT.spool and OUTPUT.quarantine.
    std::string spoolFolder;
    std::string quarantineFolder;
    std::uint64_t maxInstanceSize = DefaultMaxInstanceSize;
    // AE@HOST:PORT of the peer each output is sent on to, and of the PACS
    // studies are pulled from; empty: none.
    std::string forward;
    std::string retrieve;
    std::string accessionList;  // files of accession numbers or patient IDs to pull
    std::string patientIdList;
};

// The spool and quarantine folders the options name, or their defaults
// beside `output`.
std::string spoolFolderFor(const GatewayOptions& options, const std::string& output);
std::string quarantineFolderFor(const GatewayOptions& options, const std::string& output);
// Where the queue of outputs waiting to be forwarded is kept: OUTPUT.forward
// beside OUTPUT.
std::string forwardFolderFor(const std::string& output);

}  // namespace obscurion::net
