// "AE@HOST:PORT" as the command line takes a peer.
#include <gtest/gtest.h>

#include "Peer.h"

namespace {

using obscurion::net::parsePeer;

struct PeerCase {
    const char* text;
    bool valid;
    const char* aeTitle = "";
    const char* host = "";
    int port = 0;
};

TEST(Peer, ParsesAeHostAndPortAndRefusesWhatIsMissingOrOutOfRange) {
    const PeerCase cases[] = {
        {"PACS@10.0.0.5:104", true, "PACS", "10.0.0.5", 104},
        {"ORTHANC@pacs.example.org:4242", true, "ORTHANC", "pacs.example.org", 4242},
        {"A@h:1", true, "A", "h", 1},
        {"SIXTEEN_CHARS_AE@h:65535", true, "SIXTEEN_CHARS_AE", "h", 65535},
        {"MY AE@h:11112", true, "MY AE", "h", 11112},
        {"PACS@[::1]:104", true, "PACS", "::1", 104},
        {"PACS@::1:104", true, "PACS", "::1", 104},
        {"@host:104", false},                // no AE title
        {"SEVENTEEN_CHARSAE@h:104", false},  // over 16 characters
        {"   @h:104", false},                // only spaces
        {"BACK\\SLASH@h:104", false},        // not in an AE title
        {"PACS@:104", false},                // no host
        {"PACS@[]:104", false},              // no host
        {"PACS@host", false},                // no port
        {"PACS@host:", false},               // no port
        {"PACS@host:0", false},              // out of range
        {"PACS@host:65536", false},          // out of range
        {"PACS@host:99999999999", false},    // out of range, too long to be a number
        {"PACS@host:-1", false},             // not a number
        {"PACS@host:10a", false},            // not a number
        {"PACS@host: 104", false},           // not a number
        {"host:104", false},                 // no '@'
        {"PACS@my host:104", false},         // a space in the host
        {"", false},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto peer = parsePeer(c.text);
        ASSERT_EQ(peer.has_value(), c.valid);
        if (!peer) continue;
        EXPECT_EQ(peer->aeTitle, c.aeTitle);
        EXPECT_EQ(peer->host, c.host);
        EXPECT_EQ(peer->port, c.port);
    }
}

}  // namespace
