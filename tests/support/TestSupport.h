// Helpers shared by the tests: temporary folders, DICOM files written with
// DCMTK to order, and recorders for posted reports and log lines.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "JobTypes.h"
#include "LogWriter.h"

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

// Sets an environment variable for the life of the object (unset when
// `value` is null), and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

using Attributes = std::vector<std::pair<DcmTagKey, std::string>>;

// What a test DICOM file holds. Attributes are written as strings with their
// dictionary VR; a sequence gets one item holding the given attributes.
struct DicomContent {
    Attributes attributes;
    std::vector<std::pair<DcmTagKey, Attributes>> sequences;
    E_TransferSyntax transferSyntax = EXS_LittleEndianExplicit;
    std::size_t pixelBytes = 0;  // > 0: 8-bit monochrome pixel data of that size
    bool withMetaHeader = true;  // false: a bare data set without preamble
};

// A file that passes the patient check and has something for every rule group.
inline DicomContent patientFile(const std::string& patientId,
                                const std::string& name = "Doe^John") {
    DicomContent content;
    content.attributes = {{DCM_PatientID, patientId}, {DCM_PatientName, name}};
    return content;
}

// Writes the file (SOP class and instance UIDs are added unless given).
void writeDicom(const fs::path& file, const DicomContent& content);
// Writes a file of the given bytes.
void writeBytes(const fs::path& file, const std::string& bytes);
std::string readBytes(const fs::path& file);

// Reads a top-level attribute of a DICOM file as a string; `found` false if absent.
struct ReadValue {
    bool found = false;
    std::string value;
};
ReadValue readAttribute(const fs::path& file, const DcmTagKey& tag);
E_TransferSyntax readTransferSyntax(const fs::path& file);
// The Patient ID of a DICOM file, empty when it has none.
std::string patientIdOf(const fs::path& file);
// The names in a folder.
std::set<std::string> filesIn(const fs::path& folder);
// A word single-quoted for sh.
std::string quoted(const std::string& word);

// Runs `body` in a child process without privileges (as "nobody" when the
// tests run as root, who may read and write everything), so that permissions
// take effect; answers whether it returned true. The child's files are the
// parent's, so `body` must report through its result alone.
bool runUnprivileged(const std::function<bool()>& body);

// Collects the posted reports in posting order.
class RecordingProgress : public ProgressWindow {
  public:
    void postReport(int message, const JobReport& report) override;
    std::vector<std::pair<int, JobReport>> reports() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, JobReport>> reports_;
};

// Collects the lines handed to a log, with their levels.
class RecordingLog : public LogWriter {
  public:
    bool write(std::string_view text, int lineLevel) override;
    std::vector<std::pair<std::string, int>> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, int>> lines_;
};

}  // namespace testing_support
