// What the network tests share: free loopback ports, child processes (the
// DCMTK tools as modality, obscurion-cli as gateway), waiting for a
// condition with a deadline, and a small storage SCU of the test's own that
// sends any bytes as a C-STORE's data set and tells the status it got;
// and DICOM files of one study, as a modality sends them.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testing_support::net {

// A loopback port that was free a moment ago, below the system's ephemeral range.
int freePort();

// Polls `condition` until it holds or `seconds` have passed; its last answer.
bool waitUntil(const std::function<bool()>& condition, double seconds = 30);

// A child process whose standard output and error go to `outputFile`.
class Child {
  public:
    Child(const std::vector<std::string>& arguments, const fs::path& outputFile);
    ~Child();  // kills it with SIGKILL when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }
    void signal(int number) const;
    // Its exit code, or 128 + the signal that ended it; -1 while it runs
    // after `seconds`.
    int wait(double seconds = 60);

  private:
    int pid_ = -1;
    int status_ = -1;
};

// A program started in the background, its standard output and error
// appended to `logFile` (kept across restarts): its process id, or -1 when
// it cannot be started. For a peer the test starts and stops itself.
int startAppending(const std::vector<std::string>& arguments, const fs::path& logFile);
// Asks such a program to end (SIGTERM) and waits until it has.
void terminateAndWait(int pid);

// Runs a program to its end; its exit code and what it wrote.
struct Ran {
    int exitCode = -1;
    std::string output;
};
Ran run(const std::vector<std::string>& arguments, const fs::path& scratch);

// One C-STORE of `dataSet` (the bytes of a data set in explicit VR little
// endian) from `callingAe` to `calledAe` on the loopback port. `accepted`
// tells whether the association was accepted; the answer is the response's
// status, or nothing when there was none.
struct StoreRequest {
    std::string callingAe = "MODALITY";
    std::string calledAe = "OBSCURION";
    std::string sopClass;
    std::string sopInstance;
    std::string dataSet;
    bool announceDataSet = true;  // false: the command says none follows, and none is sent
};
std::optional<std::uint16_t> sendStore(int port, const StoreRequest& request,
                                       bool* accepted = nullptr);

// The data set bytes of `content` (explicit VR little endian, no meta header).
std::string dataSetBytes(const DicomContent& content, const fs::path& scratch);

// Names of the regular files below a folder, relative to it.
std::vector<std::string> filesBelow(const fs::path& folder);

}  // namespace testing_support::net

namespace net_testing {

// An instance of the study `studyUid` with some pixels, in `syntax`.
inline testing_support::DicomContent studyInstance(
    const std::string& patientId, const std::string& accession, const std::string& studyUid,
    E_TransferSyntax syntax = EXS_LittleEndianExplicit) {
    testing_support::DicomContent content = testing_support::patientFile(patientId);
    content.attributes.push_back({DCM_AccessionNumber, accession});
    content.attributes.push_back({DCM_StudyInstanceUID, studyUid});
    content.attributes.push_back({DCM_SeriesInstanceUID, studyUid + ".1"});
    content.attributes.push_back({DCM_Modality, "OT"});
    content.pixelBytes = 64;
    content.transferSyntax = syntax;
    return content;
}

inline std::string newUid() {
    char uid[100];
    return dcmGenerateUniqueIdentifier(uid);
}

// Runs a shell command line, its output thrown away; its exit status.
inline int runQuietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace net_testing
