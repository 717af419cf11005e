// Debian's Orthanc, started by a test on loopback ports of its own with a
// configuration and storage of its own, as the destination of what is sent
// and as the PACS of a pull; its REST API tells what it holds.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"

namespace net_testing {

namespace fs = std::filesystem;

// A peer Orthanc knows by name: it may store into Orthanc, query it and
// receive what Orthanc moves.
struct Modality {
    std::string name;
    std::string aeTitle;
    std::string host = "127.0.0.1";
    int port = 0;
};

// The body of an HTTP GET on 127.0.0.1:port; nothing unless it answers 200.
std::optional<std::string> httpGet(int port, const std::string& path);

class OrthancPeer {
  public:
    explicit OrthancPeer(std::string aeTitle = "ORTHANC", std::vector<Modality> modalities = {});
    ~OrthancPeer();
    OrthancPeer(const OrthancPeer&) = delete;
    OrthancPeer& operator=(const OrthancPeer&) = delete;

    // Starts Orthanc (again, after stop, on the same ports and storage) and
    // waits until its REST API answers; false when it does not in time.
    bool start();
    // SIGTERM, then waits for it to end.
    void stop();
    bool running() const { return pid_ > 0; }
    // Sets an entry of its configuration to a JSON value, before start, e.g.
    // "AcceptedTransferSyntaxes" to ["1.2.840.10008.1.2.1"].
    void setOption(const std::string& key, const std::string& json) { options_[key] = json; }

    int dicomPort() const { return dicomPort_; }
    int httpPort() const { return httpPort_; }
    const std::string& aeTitle() const { return aeTitle_; }
    // Orthanc's own output, for a failing test's message.
    std::string logText() const;

    // The identifiers of the instances it holds.
    std::vector<std::string> instances() const;
    std::size_t instanceCount() const { return instances().size(); }
    // An instance's top-level attributes by keyword, as text (sequences left out).
    std::map<std::string, std::string> tags(const std::string& instance) const;
    // One of an instance's metadata, e.g. "TransferSyntax"; empty when unknown.
    std::string metadata(const std::string& instance, const std::string& name) const;
    // The tags of every instance it holds.
    std::vector<std::map<std::string, std::string>> allTags() const;

  private:
    void writeConfiguration() const;

    testing_support::TempDir folder_;
    std::string aeTitle_;
    std::vector<Modality> modalities_;
    std::map<std::string, std::string> options_;
    int dicomPort_ = 0;
    int httpPort_ = 0;
    int pid_ = -1;
};

}  // namespace net_testing
