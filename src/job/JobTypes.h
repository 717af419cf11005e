// The records that one anonymization run shares with whoever started it:
// its parameters, the report record, the codes of the reports, and the small
// interface through which reports are posted to a progress window.
#pragma once

#include <atomic>
#include <string>

class LogWriter;

// Report codes; a posted report carries the message number WM_REPORT_BASE + code.
enum ReportCode : int {
    JobStarted = 0,
    FileSucceeded = 1,
    FileFailed = 2,
    JobFinished = 3,
    ReportError = 4,
    ReportInfo = 5,
    // A word for the user about the run as a whole (a new key made), logged
    // at every level; the command line shows it, the progress dialog not.
    ReportNotice = 6,
};

inline constexpr int WM_USER = 0x0400;
inline constexpr int WM_REPORT_BASE = WM_USER + 900;  // 1924

// Report status values besides 0 (no failure), 1 (failure) and DCMTK codes.
inline constexpr int StatusNoPatientOrNoRule = 202;

// How a file whose output name another file of the run took ends its
// reason, when the run puts every output in the output folder itself.
inline constexpr const char* KeepSubfoldersHint =
    " Keep the input's sub-folders in the output folder (--keep-subfolders) to give each file "
    "its own.";

// One report of a run. Every report overwrites the previous one.
struct JobReport {
    int code = 0;
    std::string path;  // the file concerned, or the input path for the whole run
    std::string name;  // the file's FileEntry name; empty for the whole run
    std::string text;
    int status = 0;
    int total = 0;
    int current = 0;
};

// The log line of a report (without its time stamp) and the level it is
// written with: 1 for the run and file results, 9 for the detail lines, 0
// for notices.
std::string reportLogLine(const JobReport& report);
int reportLogLevel(int code);

// Receives each report as it is made, on the worker thread. An implementation
// must not block: it queues the copy (which holds total and current as they
// were when posted) and returns. Reports arrive in posting order.
class ProgressWindow {
  public:
    virtual ~ProgressWindow() = default;
    virtual void postReport(int message, const JobReport& report) = 0;
};

// How a run's outputs were written: from their sources' bytes, with only
// the changed elements encoded by DCMTK, or encoded by DCMTK whole.
struct WriteCounts {
    int direct = 0;
    int encoded = 0;
};

// The values of one run. Owned by whoever starts the run, read by the job,
// and kept alive until the job's run() has returned.
struct JobParameters {
    std::string inputPath;
    std::string outputPath;
    int overwriteExisting = 0;
    int singleFile = 0;
    int incrementPatientId = 0;
    int anonymizeAccessionNumber = 0;
    int anonymizeComments = 0;
    int anonymizePhysicians = 0;
    int anonymizeInstitution = 0;
    int changeBirthDate = 0;
    int setAllDatesToCurrent = 0;
    std::string newPatientName;
    std::string newPatientId;
    std::string physiciansName;
    std::string institutionName;
    // The DICOM basic de-identification profile after the rules (0: off),
    // and where the key behind its new UIDs is kept (made when missing).
    int basicProfile = 0;
    std::string uidKeyFile = "obscurion.key";
    // With the profile: every date moved back by days of its patient's own
    // (from the key and the original Patient ID) instead of removed, so
    // that the intervals between dates stay (0: off).
    int keepIntervals = 0;
    // With the profile: the pixels are checked for identity drawn into them.
    int pixelCheck = 1;
    // The region rules' file (empty: none): rectangles blanked in the pixels
    // of the devices it names.
    std::string pixelRules;
    // Every word read in the pixels is blanked but those of the keep-list.
    int blankAllText = 0;
    // The keep-list's file; where it is missing, the built-in list.
    std::string keepWordsFile;
    // Each output at its file's path relative to the input folder, under the
    // output folder, instead of all in the output folder itself (0: off).
    int keepSubfolders = 0;
    // Where a row per written file links the original and new Patient ID and
    // Study Instance UID and the input and output paths; empty: no such file.
    std::string mappingFile;
    // The threads that work on the files: the job's own, and loaders that
    // load the next files meanwhile (0: one for each core). Every number
    // gives the same outputs, reports and log lines.
    int workers = 1;
    // Each patient's new Patient ID is --patient-id followed by a code keyed
    // by the key file from the original Patient ID and its issuer (0: off).
    int keyedPatientId = 0;
    // Only the files of shard shardIndex (1 to shardCount) of the input,
    // chosen by their paths below it; shardCount 0: every file.
    int shardIndex = 0;
    int shardCount = 0;
    // Counts how the outputs were written (may be null: nothing is counted).
    WriteCounts* writeCounts = nullptr;
    ProgressWindow* progressWindow = nullptr;  // may be null: nothing is posted
    JobReport* jobReport = nullptr;            // the run's report record; must be set
    std::atomic<int> cancelRequested{0};       // set to 1 by the user interface
    LogWriter* log = nullptr;                  // may be null: no log lines
};

// One file of a run: what is loaded, and what is reported and saved as.
struct FileEntry {
    std::string path;
    std::string name;
    // Why the file cannot even be tried (a folder of the input that cannot
    // be read); empty for a file to load.
    std::string failure = {};
    // The folder's listing showed a regular file, not a link: it is opened
    // without a look at what it is first. A hint of the listing's, which
    // two entries of one file need not share.
    bool listedRegular = false;
    bool operator==(const FileEntry& other) const {
        return path == other.path && name == other.name && failure == other.failure;
    }
};
