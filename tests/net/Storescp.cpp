/*
 * Runs DCMTK's storescp as a child process and learns what it received from the files it leaves in
 * a temporary folder. The constructor picks the port and makes the folder, start() launches the
 * process and polls the port until a connection succeeds, and stop() ends it, after which it can
 * be started again. The counts read the folder and not the process, so they still work after
 * stop().
 */
#include "Storescp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OrthancPeer.h"

namespace net_testing {

using testing_support::net::freePort;
using testing_support::net::waitUntil;

namespace {

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// received_ is built from folder_, which works because folder_ is declared before it in the class.
Storescp::Storescp(std::string aeTitle)
    : received_(folder_ / "received"), aeTitle_(std::move(aeTitle)), port_(freePort()) {
    std::filesystem::create_directories(received_);
}

// The process ends before folder_, which it writes into, is destroyed.
Storescp::~Storescp() { stop(); }

bool Storescp::start() {
    if (pid_ > 0) return true;
    const int pid = testing_support::net::startAppending(
        {"storescp", "-aet", aeTitle_, "+uf", "-od", received_.string(), std::to_string(port_)},
        folder_ / "storescp.log");
    if (pid < 0) return false;
    // Stored before the wait, so that stop() can still end a process that did not take connections
    // in time.
    pid_ = pid;
    return waitUntil([&] { return accepts(port_); });
}

void Storescp::stop() {
    if (pid_ <= 0) return;
    testing_support::net::terminateAndWait(pid_);
    pid_ = -1;
}

std::size_t Storescp::receivedCount() const { return testing_support::filesIn(received_).size(); }

std::multiset<std::string> Storescp::receivedInstances() const {
    std::multiset<std::string> instances;
    for (const auto& name : testing_support::filesIn(received_)) {
        // A file still being written has no complete data set yet.
        try {
            instances.insert(
                testing_support::readAttribute(received_ / name, DCM_SOPInstanceUID).value);
        } catch (const std::exception&) {
            // The empty entry keeps the size equal to the number of files.
            instances.insert("");
        }
    }
    return instances;
}

}  // namespace net_testing
