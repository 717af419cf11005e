#include "Gateway.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "AnonymizationJob.h"

namespace obscurion::net {

Gateway::Gateway(GatewayOptions options, JobParameters& parameters, LogWriter* log)
    : options_(std::move(options)),
      parameters_(parameters),
      log_(log),
      spool_(spoolFolderFor(options_, parameters.outputPath)),
      quarantine_(quarantineFolderFor(options_, parameters.outputPath)) {}

Gateway::~Gateway() { stop(); }

void Gateway::log(const std::string& line) {
    if (log_) log_->write(line, 0);
}

bool Gateway::start(std::string& error) {
    int cause = 0;
    if (!spool_.prepare(cause)) {
        error = "Can't use the spool folder '" + spool_.folder() + "': " +
                (cause == EBUSY ? std::string("another gateway is using it")
                                : std::string(std::strerror(cause))) +
                ".";
        return false;
    }
    // Each instance is a file of its own, in no folder of the sender's: with
    // the profile its sub-folders come from its new values, without it there
    // are none to keep.
    parameters_.inputPath = spool_.folder();
    parameters_.singleFile = 0;
    if (!parameters_.basicProfile) parameters_.keepSubfolders = 0;
    parameters_.progressWindow = this;
    parameters_.log = log_;
    job_ = std::make_unique<AnonymizationJob>(parameters_);
    if (!job_->prepare()) {
        error = lastError_.empty() ? "The run cannot start." : lastError_;
        return false;
    }
    StorageServerSettings settings;
    settings.port = options_.listenPort;
    settings.aeTitle = options_.aeTitle;
    settings.allow = options_.allow;
    settings.maxInstanceSize = options_.maxInstanceSize;
    server_ = std::make_unique<StorageServer>(
        settings, spool_,
        [this](const std::string& name) {
            std::lock_guard lock(mutex_);
            ++counts_.received;
            queue_.push_back(name);
            wake_.notify_one();
        },
        [this](const std::string& line) { log(line); });
    if (!server_->open(error)) {
        error = "Can't listen on port " + std::to_string(options_.listenPort) + ": " + error + ".";
        server_.reset();
        return false;
    }
    // What an earlier run left in the spool comes first, in its order.
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        for (const std::string& name : spool_.waiting()) queue_.push_back(name);
    }
    worker_ = std::thread([this] { work(); });
    server_->start();
    log("Listening on port " + std::to_string(options_.listenPort) + " as " + options_.aeTitle +
        "; spool '" + spool_.folder() + "', quarantine '" + quarantine_ + "'");
    return true;
}

void Gateway::stop() {
    if (server_) server_->stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
        std::lock_guard lock(mutex_);
        if (!queue_.empty())
            log(std::to_string(queue_.size()) + " instances wait in the spool for the next start");
    }
}

Gateway::Counts Gateway::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void Gateway::postReport(int message, const JobReport& report) {
    // A file's failure is told by the last error reported for it, as the
    // summary's details tell it.
    if (message == WM_REPORT_BASE + ReportError) lastError_ = report.text;
}

namespace {

// Whether a failure is the output's place's (a full or read-only disk, a
// mapping that cannot be written) rather than the instance's own: the
// instance is then tried again, not quarantined. A name that another file
// has taken is the instance's.
bool placeFailed(const std::string& reason) {
    return (reason.starts_with("Can't save file to '") && !reason.ends_with(": File exists.")) ||
           reason.starts_with("Can't write to the mapping file");
}

}  // namespace

void Gateway::work() {
    std::chrono::seconds pause{0};
    for (;;) {
        std::string name;
        {
            std::unique_lock lock(mutex_);
            // After a failure of the output's place, the same instance waits
            // longer each time before it is tried again.
            if (pause.count() > 0) wake_.wait_for(lock, pause, [this] { return stopping_; });
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            name = queue_.front();
            queue_.pop_front();
            busy_ = true;
        }
        if (treat(name)) {
            pause = std::chrono::seconds{0};
            std::lock_guard lock(mutex_);
            busy_ = false;
        } else {
            pause = std::min<std::chrono::seconds>(std::max(pause * 2, std::chrono::seconds{1}),
                                                   std::chrono::minutes{5});
            std::lock_guard lock(mutex_);
            queue_.push_front(name);
            busy_ = false;
        }
    }
}

bool Gateway::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !busy_;
}

bool Gateway::treat(const std::string& name) {
    const std::string path = spool_.path(name);
    lastError_.clear();
    const FileEntry entry{path, Spool::instanceName(name), {}, true};
    const std::optional<std::string> output = job_->processOne(entry);
    if (output) {
        log("Written: '" + *output + "'");
        // An output not handed on keeps its spool copy: treated again, it
        // meets its own output in place and is handed on then.
        if (onPlaced_ && !onPlaced_(*output)) return false;
        spool_.remove(name);
        std::lock_guard lock(mutex_);
        ++counts_.written;
        return true;
    }
    const std::string reason = lastError_.empty() ? "Anonymizing failed." : lastError_;
    if (placeFailed(reason)) {
        log("Failed: '" + path + "': " + reason + " It stays in the spool and is tried again.");
        return false;
    }
    int error = 0;
    if (spool_.quarantine(name, quarantine_, reason, error)) {
        log("Quarantined: '" + quarantine_ + "/" + name + "': " + reason);
    } else {
        // Left in the spool, it is tried again at the next start.
        log("Failed: '" + path + "': " + reason + " It stays in the spool: the quarantine '" +
            quarantine_ + "' cannot take it: " + std::strerror(error) + ".");
    }
    std::lock_guard lock(mutex_);
    ++counts_.failed;
    return true;
}

}  // namespace obscurion::net
