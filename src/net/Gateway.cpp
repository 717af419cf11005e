#include "Gateway.h"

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
        error =
            "Can't use the spool folder '" + spool_.folder() + "': " + std::strerror(cause) + ".";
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
        error = "Can't listen on port " + std::to_string(options_.listenPort) + ": " + error;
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
    // A file's failure is told by the last error reported for it; errors
    // of status 0 are warnings only.
    if (message == WM_REPORT_BASE + ReportError && report.status != 0) lastError_ = report.text;
}

void Gateway::work() {
    for (;;) {
        std::string name;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            name = queue_.front();
            queue_.pop_front();
        }
        treat(name);
    }
}

void Gateway::treat(const std::string& name) {
    const std::string path = spool_.path(name);
    lastError_.clear();
    const FileEntry entry{path, Spool::instanceName(name), {}, true};
    const std::optional<std::string> output = job_->processOne(entry);
    if (output) {
        log("Written: '" + *output + "'");
        if (onPlaced_) onPlaced_(*output);
        spool_.remove(name);
        std::lock_guard lock(mutex_);
        ++counts_.written;
        return;
    }
    const std::string reason = lastError_.empty() ? "Anonymizing failed." : lastError_;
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
}

}  // namespace obscurion::net
