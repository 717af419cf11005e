// One run of the anonymizer over its input: collects the files, builds the
// tag rule table, loads, checks, anonymizes and saves each file in turn, and
// reports every event. Constructed, run once and destroyed by the worker
// thread of a run; it reads its JobParameters and never writes them.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/ofstd/ofcond.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "JobTypes.h"
#include "LeakCheck.h"
#include "OutputFile.h"
#include "PatientIdMap.h"
#include "Platform.h"
#include "PreparedFiles.h"
#include "StructureScan.h"
#include "TagRule.h"

class MappingFile;
class SourceDigest;
class UidMapper;
namespace pixels {
class KeepWords;
class RegionRules;
class TextFinder;
}  // namespace pixels

class AnonymizationJob {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit AnonymizationJob(JobParameters& parameters);

    // The whole run: collect, build the rules, process every file, report the end.
    void run();

    void collectFiles();
    void scanFolder(const std::string& folder);
    // Processes the list in order until its end or a cancellation; answers
    // the number of files started.
    int processAll();
    void report(int code, const std::string& path, const std::string& name, const std::string& text,
                int status, int total);

    // A run fed one file at a time (the network gateway) instead of a
    // collected list. prepare() makes the rules and readies everything that
    // run() readies before its first file; false when no file may be
    // written, the reason reported. processOne() then treats each file as
    // the next of the run (its numbering, UIDs and mapping go on), but
    // without the earlier outputs held against it: a file received again
    // meets its own output as a re-run does. It answers where the output
    // went, or nothing when the file failed.
    bool prepare();
    std::optional<std::string> processOne(const FileEntry& entry);

    void buildTagRules();
    // A file's processing comes in two halves: loading, which depends on
    // the file alone and may run on any thread ahead of the list, and
    // everything after it, in list order, by a FileTask of its own.
    PreparedFile prepareFile(const FileEntry& entry) const;
    void processFile(const FileEntry& entry, PreparedFile& prepared);
    // Gives a file whose data set holds no SOP Instance UID that DCMTK would
    // take into the meta header a Media Storage SOP Instance UID of its
    // source's content (keyed with the profile), where DCMTK would make up
    // another at every save; false when the source cannot be read for it.
    bool settleMetaInstanceUid(DcmFileFormat& fileFormat, SourceDigest& source);
    // Applies every rule in order, reporting each; answers how many
    // succeeded, and adds the tags they set to `modifiedTags` when given.
    int applyTagRules(DcmItem* dataset, const FileEntry& entry,
                      std::set<DcmTagKey>* modifiedTags = nullptr);
    OFCondition saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry);
    // The same, to a target chosen beforehand by outputTarget.
    OFCondition saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry,
                           const OutputTarget& target);
    // Where saveOutput writes the file of `entry`, by the overwrite and ".bak"
    // rules. Without overwriting, the target is left unseen where it can be:
    // its placement tells whether something is there.
    OutputTarget outputTarget(const FileEntry& entry) const;
    // The target as the rules make it once it is looked at: whether
    // something is at an unseen target's path, and so whether it goes to
    // ".bak" or is taken.
    OutputTarget seen(const OutputTarget& target) const;
    // The same for an output going to `name` under the output folder (in
    // single-file mode, an output folder).
    OutputTarget outputTargetNamed(const std::string& name) const;
    // The name under the output folder that a collected file's output takes:
    // its own name, or with sub-folders kept its path below the input folder.
    std::string outputName(const FileEntry& entry) const;
    // With the profile on, the name under the output folder that the output
    // of a de-identified data set takes instead, made of its new values alone
    // or, without an instance UID, of the digest of its source's bytes under the
    // run's key (see OutputSaving.cpp); empty where the file keeps its own
    // name: without the profile, or when it replaces itself. None when the
    // source cannot be read again.
    std::optional<std::string> newValuesName(DcmItem& dataset, SourceDigest& source) const;

    // The tag operations, one per treatment.
    OFCondition replaceValue(DcmItem* dataset, TagRule rule);
    OFCondition replacePatientId(DcmItem* dataset, TagRule rule, int incrementPatientId);
    OFCondition resetBirthDate(DcmItem* dataset, TagRule rule);
    OFCondition setCurrentDate(DcmItem* dataset, TagRule rule);
    OFCondition deleteTag(DcmItem* dataset, TagRule rule);

    // The date source of setCurrentDate; the system clock unless a test sets another.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // For tests: called with each source's path once it has been checked
    // unchanged, just before its output is written.
    void setBeforeWriting(std::function<void(const std::string&)> hook) {
        beforeWriting_ = std::move(hook);
    }

    // The plain way of working: every value of a file is loaded into memory,
    // and DCMTK's saveFile writes the output. Otherwise (the default) values
    // longer than DCMTK's read limit (pixel data, mostly) are copied from the
    // source file while the output is written, into a file opened once. The
    // results are the same, byte for byte; the plain way serves as reference.
    void setStraightforward(bool on) { straightforward_ = on; }

    // Outputs of the default way are written from their sources' bytes
    // where DCMTK would write those bytes again (see DirectCopy.h), the
    // elements the rules read or change encoded by DCMTK. With this off,
    // DCMTK encodes every output whole. The results are the same.
    void setDirectCopy(bool on) { directCopy_ = on; }

    // Each input is opened once, before it is loaded, and read again only
    // through that opening, named by its descriptor. With this on, it is
    // read again by its path instead, as where the system cannot name an
    // open file (for the tests of that way). Either way, its output is
    // written only while the file is as it was opened.
    void setReadAgainByPath(bool on) { readAgainByPath_ = on; }

    // The pixel check's text finder in place of the one the run makes (for
    // the tests of what the check does with what is read).
    void setTextFinder(std::unique_ptr<pixels::TextFinder> finder);

    // A file whose work ends on another thread (see processAll) keeps its
    // reports, in order, while a HoldReports of them lives on the thread
    // working on it; they are sent once its work is done, after those of
    // every file before it.
    struct HeldReports {
        int current = 0;  // the file's place in the list, from 1
        std::vector<JobReport> reports;
    };
    class HoldReports {
      public:
        explicit HoldReports(HeldReports& reports) : before_(heldReports_) {
            heldReports_ = &reports;
        }
        ~HoldReports() { heldReports_ = before_; }
        HoldReports(const HoldReports&) = delete;
        HoldReports& operator=(const HoldReports&) = delete;

      private:
        HeldReports* before_;
    };

    int current() const { return current_; }
    const std::vector<FileEntry>& fileList() const { return fileList_; }
    const std::vector<TagRule>& tagRules() const { return tagRules_; }
    const PatientIdMap& patientIdMap() const { return patientIdMap_; }

    ~AnonymizationJob();

  private:
    friend class FileTask;  // the part of the run that treats one file
    static thread_local HeldReports* heldReports_;  // see HoldReports
    // Sends a held report: to the record, then as deliver does.
    void send(JobReport&& report);
    // Hands the record's report to the progress window and the log.
    void deliver(const JobReport& record);
    // The pixel check's text finder: one engine, made at its first use on
    // the job's thread, which alone treats files after loading.
    pixels::TextFinder& textFinder();
    std::unique_ptr<pixels::TextFinder> textFinder_;
    // The run's region rules and keep-list, read before any file is; null
    // when the run has none.
    const pixels::RegionRules* regionRules() const { return regionRules_.get(); }
    const pixels::KeepWords* keepWords() const { return keepWords_.get(); }
    std::unique_ptr<pixels::RegionRules> regionRules_;
    std::unique_ptr<pixels::KeepWords> keepWords_;
    // Reads the rule file and the keep-list the run asks for; reports why not.
    bool preparePixelRules();

    int total() const { return static_cast<int>(fileList_.size()); }
    // Loads the key behind the profile's new UIDs; false when there is none.
    bool prepareUidKey();
    // Whether the new Patient ID leaves room for the keyed code; reports why not.
    bool checkKeyedPrefix();
    // Keeps of the collected files those of the run's shard.
    void keepShard();
    // Opens the mapping file when one is asked for; false when it cannot be written.
    bool prepareMapping();
    // Every preparation above that the run asks for; false when one failed.
    bool readyToWrite();
    void scanFolderOnce(const std::string& folder);
    // The overwrite and ".bak" rules for an output going to `target`; with
    // `look` off, what is at `target` is left to the placement to see.
    OutputTarget targetRules(std::string target, bool look = true) const;
    // This run's outputs, which no other output of it replaces: the name
    // an output's path is noted by, the note that the file in hand's output
    // went to `path`, and the input whose output lies at `path` (null: no
    // output of this run does).
    std::string placedName(const std::string& path) const;
    void notePlaced(const std::string& path, std::size_t index);
    const std::string* inputPlacedAt(const std::string& path) const;
    // The input whose output lies where `target` would put the file's own;
    // null when none does. A fallback that holds one is dropped from the
    // target, which is then looked at.
    const std::string* outputOfThisRun(OutputTarget& target) const;
    // Writes the output of `entry` (its path the source, its name the output
    // name) for `target` into `output`, making the sub-folders it goes to.
    // The profile's leak check with the values of `dataset`, as its source
    // has it, that the rules and the profile are about to remove or replace.
    std::unique_ptr<LeakCheck> notedValues(DcmItem& dataset) const;
    bool writeOutput(OutputFile& output, DcmFileFormat& fileFormat, const FileEntry& entry,
                     const OutputTarget& target, const StructureScan* sourceScan,
                     const DirectSource* direct = nullptr);

    JobParameters& parameters_;
    int current_ = -1;
    std::vector<FileEntry> fileList_;
    std::vector<TagRule> tagRules_;
    PatientIdMap patientIdMap_;
    // The new Patient IDs given so far as the leak check reads them, for
    // every output may hold them; and how many of the map's entries they are.
    AllowedValues newIdsAllowed_;
    std::size_t newIdsAllowedCount_ = 0;
    // The same for the checks of the outputs, which come in list order
    // after the changes (see FileTask::allowCheckedIds).
    AllowedValues checkedIdsAllowed_;
    JobReport ownReport_;  // used only when the parameters name no report record
    // Folders entered during one collection, so that a link loop is entered once.
    std::set<obscurion::platform::FileId> visitedFolders_;
    // The output folder, when it is another than the input folder.
    std::optional<obscurion::platform::FileId> outputFolder_;
    bool straightforward_ = false;
    bool directCopy_ = true;
    // With outputs written from their sources' bytes: the elements loading
    // parses for the rules and the meta header, sorted; else empty.
    std::vector<DcmTagKey> directTags_;
    bool readAgainByPath_ = false;
    std::function<void(const std::string&)> beforeWriting_;
    std::unique_ptr<UidMapper> uidMapper_;   // the run's, with the profile or keyed IDs on
    std::vector<unsigned char> patientKey_;  // with keyed IDs, the key of their codes
    std::string keyedPatientId_;             // the keyed ID given to the file in hand
    bool shardLeftNothing_ = false;          // the input has files, none of them the shard's
    std::unique_ptr<MappingFile> mapping_;   // the run's, when asked for
    // When the run began: temporaries of this program's older than that,
    // and not held by any process, were left by a killed run.
    std::int64_t runStart_ = obscurion::platform::nowNanoseconds();
    std::mutex foldersMutex_;             // guards the two below
    std::set<std::string> sweptFolders_;  // output folders already cleared of them
    OutputFolders outputFolders_;         // the output folder, open for the run
    // Where this run's outputs went, by their names below the output
    // folder, each with its input's place in the list.
    std::unordered_map<std::string, std::size_t> placedThisRun_;
    Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

// What the run's parameters choose of the rule table.
TagRuleChoices tagRuleChoices(const JobParameters& parameters);
