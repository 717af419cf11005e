#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include "AnonymizationJob.h"
#include "Conditions.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Writes the file with DCMTK's own saving, under a new name beside the target.
bool writeWithSaveFile(DcmFileFormat& fileFormat, const std::string& folder,
                       const std::string& stem, std::string& temporary) {
    const auto created = obscurion::platform::createUniqueFile(folder, stem);
    if (!created) return false;
    temporary = *created;
    return fileFormat.saveFile(temporary.c_str()).good();
}

// Writes the same bytes as DCMTK's saveFile with its defaults, into a file
// this program has created itself: opening a new file once, instead of
// reopening and truncating it, spares the file system a forced write-back at
// every close. DCMTK hands its output over in pieces of a few bytes, so the
// file gets a large buffer (kept by the job across files); the buffer is
// flushed and checked before the file is closed, so that a failed write (a
// full disk) is never lost at the close.
bool writeToNewFile(DcmFileFormat& fileFormat, const std::string& folder, const std::string& stem,
                    std::vector<char>& buffer, std::string& temporary) {
    std::FILE* file = obscurion::platform::openUniqueFile(folder, stem, temporary);
    if (!file) return false;
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    DcmOutputFileStream stream(file);  // closes the file when it goes
    DcmWriteCache cache;
    fileFormat.transferInit();
    OFCondition written = fileFormat.write(stream, EXS_Unknown, EET_UndefinedLength, &cache,
                                           EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_fileformat);
    fileFormat.transferEnd();
    if (written.good()) {
        stream.flush();
        written = stream.status();
    }
    return written.good() && std::fflush(file) == 0 && !std::ferror(file);
}

}  // namespace

// Writes the file beside its target and moves it into place only once it has
// been written whole, so that a failed write (a full disk, say) never leaves a
// damaged file where a good one was, even when the target is the very file
// that was loaded and still being read.
bool AnonymizationJob::writeFile(DcmFileFormat& fileFormat, const std::string& target) {
    const fs::path targetPath(target);
    const std::string folder = targetPath.parent_path().string();
    const std::string stem = "." + targetPath.filename().string();
    std::string temporary;
    const bool written = straightforward_ ? writeWithSaveFile(fileFormat, folder, stem, temporary)
                                          : writeToNewFile(fileFormat, folder, stem, writeBuffer_, temporary);
    std::error_code error;
    if (written) {
        fs::rename(temporary, targetPath, error);
        if (!error) return true;
    }
    if (!temporary.empty()) fs::remove(temporary, error);
    return false;
}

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
