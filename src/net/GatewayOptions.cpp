/*
 * Reads one allowed caller and names the gateway's working folders: a spool or quarantine folder
 * set in the options is used as it stands, otherwise the name is the output path plus a suffix.
 */
#include "GatewayOptions.h"

namespace obscurion::net {

namespace {

// Without a trailing slash, so that "out/" gets "out.spool" beside it too.
std::string besideOutput(const std::string& output, const char* suffix) {
    std::string folder = output;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + suffix;
}

}  // namespace

std::optional<AllowedCaller> parseAllowedCaller(const std::string& text) {
    const std::size_t at = text.find('@');
    AllowedCaller caller{text.substr(0, at), at == std::string::npos ? "" : text.substr(at + 1)};
    if (caller.aeTitle.empty() || caller.aeTitle.size() > 16) return std::nullopt;
    // An empty host stands for any host, so "AE@" is refused here rather than taken as "AE", which
    // would admit that title from everywhere.
    if (at != std::string::npos && caller.host.empty()) return std::nullopt;
    return caller;
}

std::string spoolFolderFor(const GatewayOptions& options, const std::string& output) {
    return options.spoolFolder.empty() ? besideOutput(output, ".spool") : options.spoolFolder;
}

std::string quarantineFolderFor(const GatewayOptions& options, const std::string& output) {
    return options.quarantineFolder.empty() ? besideOutput(output, ".quarantine")
                                            : options.quarantineFolder;
}

std::string forwardFolderFor(const std::string& output) { return besideOutput(output, ".forward"); }

}  // namespace obscurion::net
