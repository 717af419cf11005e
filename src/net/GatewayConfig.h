// The gateway's settings file (/etc/obscurion/gateway.conf for the
// service), in obscurion.conf's syntax: UTF-8 "key = value" lines, blank
// lines and comments from '#', keys in any case. Its keys name what the
// command line's gateway options and OUTPUT say; the command line wins.
#pragma once

#include <map>
#include <string>

namespace obscurion::net {

// listen, ae_title, allow (AE[@HOST] words, blank- or comma-separated),
// output, spool, quarantine, forward and max_instance_size.
inline constexpr const char* GatewayConfigKeys[] = {
    "listen", "ae_title", "allow", "output", "spool", "quarantine", "forward", "max_instance_size"};

// Reads `file` into `values` (by lower-case key); false with the reason in
// `error`, naming the file and the line: a missing or unreadable file, one
// over 64 KiB, bytes that are no UTF-8 text, a line without '=', an unknown
// key, a key without a value or set twice.
bool loadGatewayConfig(const std::string& file, std::map<std::string, std::string>& values,
                       std::string& error);

}  // namespace obscurion::net
