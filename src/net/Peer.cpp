#include "Peer.h"

#include <algorithm>
#include <cctype>

namespace obscurion::net {

std::optional<Peer> parsePeer(const std::string& text) {
    // The AE title ends at the first '@' (a title never holds one) and the
    // port starts after the last ':', so that a host may be an IPv6 address.
    const auto at = text.find('@');
    const auto colon = text.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) return std::nullopt;
    Peer peer;
    peer.aeTitle = text.substr(0, at);
    peer.host = text.substr(at + 1, colon - at - 1);
    const std::string port = text.substr(colon + 1);
    // An AE title is 1 to 16 characters of the default repertoire, without
    // control characters or a backslash, and not only spaces.
    const bool titleValid =
        !peer.aeTitle.empty() && peer.aeTitle.size() <= 16 &&
        std::all_of(peer.aeTitle.begin(), peer.aeTitle.end(),
                    [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }) &&
        peer.aeTitle.find_first_not_of(' ') != std::string::npos;
    if (!titleValid) return std::nullopt;
    if (peer.host.size() >= 2 && peer.host.front() == '[' && peer.host.back() == ']') {
        peer.host = peer.host.substr(1, peer.host.size() - 2);
    }
    if (peer.host.empty() || std::any_of(peer.host.begin(), peer.host.end(), [](unsigned char c) {
            return std::isspace(c) || c == '@' || c == '/';
        })) {
        return std::nullopt;
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    peer.port = std::stoi(port);
    if (peer.port < 1 || peer.port > 65535) return std::nullopt;
    return peer;
}

}  // namespace obscurion::net
