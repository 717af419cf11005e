// DCMTK's storescp, started by a test as a C-STORE destination that keeps
// every instance it receives under a name of its own (+uf), so that an
// instance received twice shows as two files.
#pragma once

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace net_testing {

class Storescp {
  public:
    explicit Storescp(std::string aeTitle = "STORESCP");
    ~Storescp();
    Storescp(const Storescp&) = delete;
    Storescp& operator=(const Storescp&) = delete;

    // Starts it and waits until it takes connections; false when it does not in time.
    bool start();
    void stop();

    int port() const { return port_; }
    const std::string& aeTitle() const { return aeTitle_; }
    const std::filesystem::path& folder() const { return received_; }
    // The files it has written so far.
    std::size_t receivedCount() const;
    // The SOP Instance UIDs of what it received, once per reception.
    std::multiset<std::string> receivedInstances() const;

  private:
    testing_support::TempDir folder_;
    std::filesystem::path received_;
    std::string aeTitle_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace net_testing
