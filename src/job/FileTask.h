// One file of a run, from what loading left to its placed output: the checks
// before the changes, the rules, the profile, and the output while it is
// written, checked, linked in the mapping and placed. It owns everything
// that belongs to this file alone (the values noted before the changes, the
// leak check, the tags the rules set, the output until it is placed); the
// job lends it what belongs to the run (rules, numbering, UIDs, mapping,
// reports). Made by the job's processFile for one entry, in list order, and
// gone before the next entry's.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofstring.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "DateShift.h"
#include "JobTypes.h"
#include "LeakCheck.h"
#include "OutputFile.h"
#include "PreparedFiles.h"
#include "RegionRules.h"
#include "SourceDigest.h"

class AnonymizationJob;

namespace pixels {
class PixelFrames;
}

class FileTask {
  public:
    FileTask(AnonymizationJob& job, const FileEntry& entry, PreparedFile& prepared);

    // Every step in turn, until the file succeeds or one step fails; all
    // outcomes go out as the job's reports.
    void run();
    // The same in three parts, for a file whose output is written and
    // placed on another thread than its changes are made: the checks and
    // the changes; the output written, unnamed; the output checked and
    // placed. The first two answer false when the file failed (reported),
    // and the next parts are then not run.
    bool changeData();
    bool writeOutput();
    void finishOutput();

    // The output's bytes are kept for the leak check up to so many (while
    // they are read again they are in memory twice); larger ones are read
    // from the file.
    static constexpr std::size_t EncodedInMemory = 8 * 1024 * 1024;

  private:
    // The steps answer false when the file fails, its reason reported.
    bool runSteps();
    bool changeSteps();
    bool outputSteps();
    bool hasPatient(DcmDataset& dataset);
    // The profile's checks before the rules, and the values it will look
    // for in the output.
    bool prepareProfile(DcmDataset& dataset);
    // With date intervals kept: the patient's days, and the dates the rules
    // are about to set as the source holds them.
    void noteDates(DcmDataset& dataset);
    void applyProfile(DcmDataset& dataset);
    // The pixels' treatment, in turn: the region rule that matched the
    // source, every word but the keep-list's (with --blank-all-text), and
    // the profile's check for the source's identity drawn into the frames
    // (blanked, each blanked frame read again, overlays kept in unused bits
    // cleared); false when it cannot be done.
    bool treatPixels(DcmDataset& dataset);
    bool applyRegionRule(pixels::PixelFrames& frames);
    bool blankAllText(pixels::PixelFrames& frames, std::string& blanked);
    bool checkPixels(pixels::PixelFrames& frames, std::string& blanked);
    // Masks what the profile kept of the source's identity, in the data set
    // and its meta header, and clears the preamble, before the output is
    // written.
    void maskLeaks();
    // The values the output holds by right: the new Patient IDs given so
    // far, for the masking; and the same for the check of the output, which
    // runs in list order beside the next files' changes.
    void allowNewIds();
    void allowCheckedIds();
    // The output goes to its final name only once it has passed every check
    // and (with a mapping) its row is written, and what it replaces goes
    // only then.
    bool saveChecked(DcmDataset& dataset);
    // Writes the output, unnamed, for the target its name gives; false when
    // the name cannot be made. Whether it could be written is `written_`,
    // reported by saveChecked once the files before it are placed.
    bool writeUnplaced(DcmDataset& dataset);
    // Reads the written output at `output`, before it has any final name,
    // its preamble too, or its bytes in `encoded` when they were kept; and
    // answers where it still holds an identifying value, if it does.
    std::optional<std::string> findLeakInOutput(const std::string& output,
                                                const std::string* encoded);
    bool addMappingRow(DcmDataset& dataset, const std::string& outputPath);
    void report(int code, const std::string& text, int status);
    // Reports `reason` as the file's error; answers false.
    bool fail(const std::string& reason);

    AnonymizationJob& job_;
    const FileEntry& entry_;
    PreparedFile& prepared_;
    const std::size_t index_;  // the file's place in the run's list
    // What the mapping links the new values to, as the file came.
    OFString originalId_;
    OFString originalStudyUid_;
    std::set<DcmTagKey> ruleTags_;       // the tags the rules set, at the top level
    LeakCheck* leakCheck_ = nullptr;     // with the profile on: the prepared file's
    std::optional<DateShifting> dates_;  // with the profile keeping date intervals
    std::optional<OutputFile> output_;   // while it is written and checked
    // The output as written: the name made of the new values (empty: its
    // own), the entry naming it, the target it was written for (whose
    // folder it is in), and whether it was written.
    std::string newName_;
    FileEntry outputEntry_;
    OutputTarget target_;
    bool written_ = false;
    // With the profile on: the new Patient IDs the run gave since the file
    // before (all it gave, after a restart of its numbering), for the check
    // of the output.
    std::vector<std::string> idsGiven_;
    bool idsRestarted_ = false;
    std::string encoded_;  // the output's bytes, for the leak check (see EncodedInMemory)
    SourceDigest sourceDigest_;  // of the source's bytes, when asked for
    // What the first region rule that the source's header met asks, and the
    // source's ultrasound regions; both read before anything is changed.
    std::optional<pixels::RegionAction> regionAction_;
    std::vector<pixels::Box> ultrasoundRegions_;
    // The source says Burned In Annotation YES, and may be written all the
    // same once its pixels are treated and checked (then it says NO).
    bool burnedInYes_ = false;
};
