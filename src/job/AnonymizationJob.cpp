#include "AnonymizationJob.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Conditions.h"
#include "FileTask.h"
#include "KeepWords.h"
#include "KeyFile.h"
#include "KeyedPatientId.h"
#include "LogWriter.h"
#include "MappingFile.h"
#include "Platform.h"
#include "RegionRules.h"
#include "Shard.h"
#include "TextFinder.h"
#include "UidMapper.h"

namespace fs = std::filesystem;

AnonymizationJob::AnonymizationJob(JobParameters& parameters) : parameters_(parameters) {}

AnonymizationJob::~AnonymizationJob() = default;

void AnonymizationJob::setTextFinder(std::unique_ptr<pixels::TextFinder> finder) {
    textFinder_ = std::move(finder);
}

pixels::TextFinder& AnonymizationJob::textFinder() {
    if (!textFinder_) textFinder_ = std::make_unique<pixels::TextFinder>();
    return *textFinder_;
}

bool AnonymizationJob::prepareUidKey() {
    std::vector<unsigned char> key;
    std::string warning;
    bool made = false;
    const OFCondition loaded = loadOrCreateUidKey(parameters_.uidKeyFile, key, &warning, &made);
    if (loaded.bad()) {
        report(ReportError, parameters_.inputPath, "", loaded.text(), 1, total());
        return false;
    }
    // Losing a new key, or running elsewhere with another, changes every
    // keyed value: the user learns where it is.
    if (made) {
        report(ReportNotice, parameters_.inputPath, "", newKeyNotice(parameters_.uidKeyFile), 0,
               total());
    }
    // The run goes on; without a file named the warning always reaches the user.
    if (!warning.empty()) report(ReportError, parameters_.inputPath, "", warning, 0, total());
    if (parameters_.keyedPatientId) patientKey_ = key;
    uidMapper_ = std::make_unique<UidMapper>(std::move(key));
    return true;
}

bool AnonymizationJob::preparePixelRules() {
    std::string error;
    if (!parameters_.pixelRules.empty()) {
        std::optional<pixels::RegionRules> rules =
            pixels::RegionRules::load(parameters_.pixelRules, error);
        if (!rules) {
            report(ReportError, parameters_.inputPath, "", error, 1, total());
            return false;
        }
        regionRules_ = std::make_unique<pixels::RegionRules>(std::move(*rules));
    }
    if (parameters_.blankAllText) {
        std::optional<pixels::KeepWords> keep =
            pixels::KeepWords::load(parameters_.keepWordsFile, error);
        if (!keep) {
            report(ReportError, parameters_.inputPath, "", error, 1, total());
            return false;
        }
        keepWords_ = std::make_unique<pixels::KeepWords>(std::move(*keep));
    }
    return true;
}

bool AnonymizationJob::checkKeyedPrefix() {
    if (parameters_.newPatientId.size() <= deid::KeyedPrefixLimit) return true;
    report(ReportError, parameters_.inputPath, "",
           formatText("The new Patient ID is too long to lead keyed Patient IDs (at most %d "
                      "characters).",
                      static_cast<int>(deid::KeyedPrefixLimit)),
           1, total());
    return false;
}

bool AnonymizationJob::prepareMapping() {
    mapping_ = std::make_unique<MappingFile>();
    const OFCondition opened = mapping_->open(parameters_.mappingFile, parameters_.outputPath,
                                              parameters_.singleFile != 0);
    if (opened.good()) {
        if (!mapping_->warning().empty())
            report(ReportError, parameters_.inputPath, "", mapping_->warning(), 0, total());
        return true;
    }
    mapping_.reset();
    report(ReportError, parameters_.inputPath, "", opened.text(), 1, total());
    return false;
}

void AnonymizationJob::run() {
    const JobParameters& p = parameters_;
    if (!p.inputPath.empty()) {
        collectFiles();
        buildTagRules();
    } else {
        report(ReportError, p.inputPath, "", "Input parameter empty", 1, 0);
    }
    int started = 0;
    if (fileList_.empty() && !shardLeftNothing_) {
        report(ReportError, p.inputPath, "", "Input contains no file(s)", 1, 0);
    } else if (fileList_.empty()) {
        // Another shard has every file of the input: this one's run is empty.
        report(JobStarted, p.inputPath, "", "", 0, 0);
    } else {
        // Without its key the profile cannot give new UIDs nor keyed IDs
        // their codes, and outputs that the mapping asked for could not be
        // linked back: no file is written.
        const bool ready = readyToWrite();
        report(JobStarted, p.inputPath, "", "", 0, total());
        if (ready) started = processAll();
    }
    // A cancelled run counts the files it has handled, not those it found.
    report(JobFinished, p.inputPath, "", "", 0,
           parameters_.cancelRequested.load() ? started : total());
}

bool AnonymizationJob::readyToWrite() {
    const JobParameters& p = parameters_;
    const bool keyed = p.keyedPatientId != 0;
    return (!keyed || checkKeyedPrefix()) && preparePixelRules() &&
           ((!p.basicProfile && !keyed) || prepareUidKey()) &&
           (p.mappingFile.empty() || prepareMapping());
}

bool AnonymizationJob::prepare() {
    buildTagRules();
    return readyToWrite();
}

std::optional<std::string> AnonymizationJob::processOne(const FileEntry& entry) {
    fileList_.assign(1, entry);
    placedThisRun_.clear();
    current_ = 1;
    PreparedFile file = prepareFile(entry);
    processFile(entry, file);
    if (placedThisRun_.empty()) return std::nullopt;
    // Placed outputs are noted by their names below the output folder.
    const std::string& name = placedThisRun_.begin()->first;
    const std::string& folder = parameters_.outputPath;
    if (name.starts_with('/') || folder.empty()) return name;
    return folder.ends_with('/') ? folder + name : folder + '/' + name;
}

void AnonymizationJob::collectFiles() {
    fileList_.clear();
    visitedFolders_.clear();
    outputFolder_.reset();
    shardLeftNothing_ = false;
    if (parameters_.singleFile) {
        fileList_.push_back({parameters_.inputPath, parameters_.inputPath});
    } else {
        // Outputs of earlier runs in an output folder inside the input folder
        // are not inputs: the output folder is never entered.
        if (parameters_.outputPath != parameters_.inputPath)
            outputFolder_ = obscurion::platform::fileId(parameters_.outputPath);
        scanFolder(parameters_.inputPath);
        if (parameters_.shardCount > 0) keepShard();
    }
}

void AnonymizationJob::keepShard() {
    const std::string& input = parameters_.inputPath;
    const std::size_t prefix = input.ends_with('/') ? input.size() : input.size() + 1;
    const bool any = !fileList_.empty();
    std::erase_if(fileList_, [&](const FileEntry& entry) {
        const std::string_view relative =
            entry.path.size() > prefix ? std::string_view(entry.path).substr(prefix) : "";
        return shardOf(relative, parameters_.shardCount) != parameters_.shardIndex;
    });
    shardLeftNothing_ = any && fileList_.empty();
}

void AnonymizationJob::scanFolder(const std::string& folder) {
    // A folder reached a second time (through a link back up the tree) would
    // make the scan endless; it is entered once.
    if (const auto id = obscurion::platform::fileId(folder)) {
        if (!visitedFolders_.insert(*id).second) return;
    }
    scanFolderOnce(folder);
}

void AnonymizationJob::scanFolderOnce(const std::string& folder) {
    // A folder that cannot be read, wholly or in part, holds files that would
    // be left out without a word: it counts as a failed file with its reason.
    auto unreadable = [&](const std::error_code& error) {
        const std::string name =
            folder == parameters_.inputPath ? folder : fs::path(folder).filename().string();
        fileList_.push_back({folder, name, "Can't read the folder: " + error.message() + "."});
    };
    std::error_code error;
    fs::directory_iterator it(fs::path(folder), error);
    if (error) {
        // A missing input holds no file, as the run then says.
        const bool missingInput =
            folder == parameters_.inputPath &&
            (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory);
        if (!missingInput) unreadable(error);
        return;
    }
    const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + '/';
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        const std::string path = prefix + name;
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            if (outputFolder_ && obscurion::platform::fileId(path) == outputFolder_) continue;
            scanFolder(path);
        } else if (obscurion::platform::isTemporaryName(name)) {
            // Never an input: a temporary of this program's, which a killed
            // run may have left (output folder = input folder) and which goes
            // once no running process holds it.
            obscurion::platform::removeStaleTemporary(path, runStart_);
        } else {
            // A regular file that is no link, as the listing itself tells
            // (asking the system only where it does not).
            std::error_code linkError;
            std::error_code regularError;
            const bool regular = !it->is_symlink(linkError) && !linkError &&
                                 it->is_regular_file(regularError) && !regularError;
            fileList_.push_back({path, name, {}, regular});
        }
    }
    if (error) unreadable(error);
}

namespace {

// A file whose work is split: its prepared file, its task and its reports,
// from its changes to its output.
struct SplitWork {
    SplitWork(AnonymizationJob& job, const FileEntry& entry, PreparedFile loaded, int current)
        : file(std::move(loaded)), task(job, entry, file) {
        reports.current = current;
    }
    PreparedFile file;
    FileTask task;
    bool changed = false;  // its changes made
    bool written = false;  // its output written
    AnonymizationJob::HeldReports reports;
};

}  // namespace


int AnonymizationJob::processAll() {
    if (fileList_.empty()) return 0;
    // The profile reads and changes elements at every depth, and region
    // rules and blanking every word read any attribute and change the
    // pixels: they have DCMTK encode every output whole.
    const bool pixelsTreated = !parameters_.pixelRules.empty() || parameters_.blankAllText;
    if (directCopy_ && !straightforward_ && !parameters_.basicProfile && !pixelsTreated) {
        // What the rules change, what they and the run read (the patient, the
        // mapping's study, the keyed ID's issuer), and what DCMTK takes into
        // the meta header it makes.
        directTags_ = {DCM_PatientID,        DCM_PatientName, DCM_IssuerOfPatientID,
                       DCM_StudyInstanceUID, DCM_SOPClassUID, DCM_SOPInstanceUID};
        for (const TagRule& rule : tagRules_) directTags_.push_back(rule.tag);
        std::sort(directTags_.begin(), directTags_.end());
        directTags_.erase(std::unique(directTags_.begin(), directTags_.end()), directTags_.end());
    }
    // One per CPU the process may run on: under taskset or a cpuset, more
    // threads than those CPUs would only take turns.
    unsigned workers = parameters_.workers > 0 ? static_cast<unsigned>(parameters_.workers)
                                               : obscurion::platform::usableCpuCount();
    workers = std::clamp(workers, 1u, 16u);
    const unsigned loaders =
        static_cast<unsigned>(std::min<std::size_t>(workers - 1, fileList_.size() - 1));
    // A few files per thread in the window smooth out files of different sizes.
    PreparedFiles prepared(fileList_.size(), loaders, 4 * (loaders + 1),
                           [this](std::size_t i) { return prepareFile(fileList_[i]); });
    int started = 0;
    PreparedFile finished;
    // What the end of a file's work reads of the run (its outputs so far,
    // the mapping, the folders) is read and changed there alone.
    const bool apart = loaders > 0;
    int finishedApart = 0;  // the files whose output was made, with `apart`
    for (std::size_t i = 0; i < fileList_.size(); ++i) {
        // A cancelled run finishes the file in hand and starts no other:
        // files loaded ahead are dropped unsaved.
        if (parameters_.cancelRequested.load()) break;
        current_ = static_cast<int>(i) + 1;
        ++started;
        if (!apart) {
            PreparedFile file = prepared.take(i, std::move(finished));
            processFile(fileList_[i], file);
            finished = std::move(file);
            continue;
        }
        // The file's changes here, in list order; its output written on
        // whichever thread is free; placed and reported in list order.
        auto work = std::make_shared<SplitWork>(*this, fileList_[i], prepared.take(i), current_);
        // Until placed, a file holds what it held loaded, and with the
        // profile its output's bytes (about its size, up to what is kept).
        std::size_t footprint = work->file.footprint;
        if (parameters_.basicProfile && work->file.source)
            footprint += static_cast<std::size_t>(
                std::min<std::uint64_t>(work->file.source->size(), FileTask::EncodedInMemory));
        {
            const HoldReports held(work->reports);
            work->changed = work->task.changeData();
        }
        std::function<void()> write;
        if (work->changed) {
            write = [this, work] {
                if (parameters_.cancelRequested.load()) return;
                const HoldReports held(work->reports);
                work->written = work->task.writeOutput();
            };
        }
        auto place = [this, work, &finishedApart] {
            // Nothing of a file changed ahead has been seen yet: after a
            // cancellation it is dropped, as a file loaded ahead is.
            if (parameters_.cancelRequested.load()) return;
            ++finishedApart;
            if (work->written) {
                const HoldReports held(work->reports);
                work->task.finishOutput();
            }
            for (JobReport& report : work->reports.reports) send(std::move(report));
        };
        prepared.finishLater(std::move(write), std::move(place), footprint);
    }
    prepared.finishAll();
    if (apart) {
        started = finishedApart;
        current_ = finishedApart;
    }
    return started;
}

thread_local AnonymizationJob::HeldReports* AnonymizationJob::heldReports_ = nullptr;

void AnonymizationJob::report(int code, const std::string& path, const std::string& name,
                              const std::string& text, int status, int total) {
    if (heldReports_) {
        heldReports_->reports.push_back({code, path, name, text, status, total,
                                         heldReports_->current});
        return;
    }
    JobReport& record = parameters_.jobReport ? *parameters_.jobReport : ownReport_;
    record.code = code;
    record.path = path;
    record.name = name;
    record.text = text;
    record.status = status;
    record.total = total;
    record.current = current_;
    deliver(record);
}

void AnonymizationJob::send(JobReport&& report) {
    JobReport& record = parameters_.jobReport ? *parameters_.jobReport : ownReport_;
    record = std::move(report);
    deliver(record);
}

void AnonymizationJob::deliver(const JobReport& record) {
    const int code = record.code;
    if (code < JobStarted || code > ReportNotice) return;

    if (parameters_.progressWindow)
        parameters_.progressWindow->postReport(WM_REPORT_BASE + code, record);

    if (parameters_.log) parameters_.log->write(reportLogLine(record), reportLogLevel(code));
}

std::string reportLogLine(const JobReport& report) {
    switch (report.code) {
        case JobStarted:
            return formatText("Start anonymizing of %d files", report.total);
        case FileSucceeded:
            return "Anonymizing of " + report.name + " ended successfully";
        case FileFailed:
            return "Anonymizing of " + report.name + " failed";
        case JobFinished:
            return formatText("Anonymizing of %d files finished", report.total);
        case ReportError:
            return "ERR: " + report.text;
        case ReportInfo:
            return "INF: " + report.text;
        case ReportNotice:
            return report.text;
    }
    return {};
}

int reportLogLevel(int code) {
    if (code == ReportNotice) return 0;
    return code == ReportError || code == ReportInfo ? 9 : 1;
}
