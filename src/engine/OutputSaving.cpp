#include <cstdio>
#include <filesystem>
#include <system_error>

#include "AnonymizationJob.h"
#include "Conditions.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Writes the file beside its target and moves it into place only once DCMTK
// has written it whole, so that a failed write (a full disk, say) never
// leaves a damaged file where a good one was, even when the target is the
// very file that was loaded.
bool writeFile(DcmFileFormat& fileFormat, const std::string& target) {
    const fs::path targetPath(target);
    const std::string folder = targetPath.parent_path().string();
    const auto temporary = obscurion::platform::createUniqueFile(
        folder, "." + targetPath.filename().string());
    if (!temporary) return false;
    const OFCondition written = fileFormat.saveFile(temporary->c_str());
    std::error_code error;
    if (written.good()) {
        fs::rename(*temporary, targetPath, error);
        if (!error) return true;
    }
    fs::remove(*temporary, error);
    return false;
}

}  // namespace

OutputTarget AnonymizationJob::outputTarget(const FileEntry& entry) const {
    const JobParameters& p = parameters_;
    std::string target = p.outputPath;
    if (!p.singleFile) {
        if (target.empty() || target.back() != '/') target += '/';
        target += entry.name;
    }
    if (p.overwriteExisting) return {target, false};
    // Without overwriting, nothing that exists is replaced: neither the target
    // (the input itself, when output and input are one file) nor a ".bak"
    // file, which may be the user's own backup or an earlier file's output.
    const bool inPlace = p.singleFile && p.outputPath == p.inputPath;
    if (!inPlace && !exists(target)) return {target, false};
    target += ".bak";
    return {target, exists(target)};
}

OFCondition AnonymizationJob::saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry) {
    const OutputTarget target = outputTarget(entry);
    if (fileFormat && !target.taken && writeFile(*fileFormat, target.path)) {
        return succeeded(formatText("File saved to '%s'", target.path.c_str()));
    }
    return failed(formatText("Can't save file to '%s'.", target.path.c_str()));
}
