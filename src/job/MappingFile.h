// The mapping a run writes when asked: one CSV row per written file that
// links the original Patient ID and Study Instance UID to the new ones, and
// the input to its output. It identifies patients: only its owner may read
// it, and it is never put among the outputs, which are handed on.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <memory>
#include <string>

namespace obscurion::platform {
class PrivateAppendFile;
}

struct MappingRow {
    std::string originalPatientId;
    std::string newPatientId;
    std::string originalStudyUid;
    std::string newStudyUid;
    std::string inputPath;
    std::string outputPath;
};

inline constexpr const char* MappingHeader =
    "original_patient_id,new_patient_id,original_study_instance_uid,new_study_instance_uid,"
    "input_path,output_path\n";

class MappingFile {
  public:
    MappingFile();
    ~MappingFile();

    // Opens `path` for a run whose outputs go to `outputPath` (the folder,
    // or in single-file mode the file). Rows are added at the end of an
    // existing mapping; a new one starts with the header. A file that is not
    // a mapping (it does not start with the header) or that has other names
    // (hard links) is refused and left as it is. Fails with the reason when
    // the mapping cannot be written.
    OFCondition open(const std::string& path, const std::string& outputPath, bool singleFile);
    // After a successful open, a warning for the user when the file system
    // cannot keep the mapping private (FAT, exFAT); empty otherwise.
    const std::string& warning() const { return warning_; }
    // Adds the row whole, or nothing of it and fails. Runs writing one
    // mapping at once take turns.
    OFCondition addRow(const MappingRow& row);

    // A field as CSV writes it: quoted when it holds a comma, a quote, a line
    // break or blanks at its ends, with its quotes doubled.
    static std::string field(const std::string& value);

  private:
    std::unique_ptr<obscurion::platform::PrivateAppendFile> file_;
    std::string warning_;
};
