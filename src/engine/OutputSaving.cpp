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

// Writes the same bytes as DCMTK's saveFile with its defaults, into a new
// file of this program's own, and puts it in place only once it is whole.
// Opening a new file once, instead of reopening and truncating a named one,
// spares the file system a forced write-back at every close. DCMTK hands its
// output over in pieces of a few bytes, so the file gets a large buffer (kept
// by the job across files), flushed and checked before the file is put in
// place, so that a failed write (a full disk) is never lost at the close.
bool writeToNewFile(DcmFileFormat& fileFormat, const std::string& target,
                    std::vector<char>& buffer) {
    const fs::path targetPath(target);
    auto file = obscurion::platform::openNewFile(targetPath.parent_path().string(),
                                                 "." + targetPath.filename().string());
    if (!file) return false;
    std::setvbuf(file->file, buffer.data(), _IOFBF, buffer.size());
    bool placed = false;
    {
        DcmOutputFileStream stream(file->file);  // closes the file when it goes
        DcmWriteCache cache;
        fileFormat.transferInit();
        OFCondition written = fileFormat.write(stream, EXS_Unknown, EET_UndefinedLength, &cache,
                                               EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_createNewMeta);
        fileFormat.transferEnd();
        if (written.good()) {
            stream.flush();
            written = stream.status();
        }
        placed = written.good() && std::fflush(file->file) == 0 && !std::ferror(file->file) &&
                 obscurion::platform::placeNewFile(*file, target);
    }
    if (!placed) obscurion::platform::discardNewFile(*file);
    return placed;
}

}  // namespace

// Never leaves a damaged file where a good one was: the output appears under
// its name only once it has been written whole, also when the target is the
// very file that was loaded and is still being read.
bool AnonymizationJob::writeFile(DcmFileFormat& fileFormat, const std::string& target) {
    if (!straightforward_) return writeToNewFile(fileFormat, target, writeBuffer_);
    const fs::path targetPath(target);
    std::string temporary;
    bool written = writeWithSaveFile(fileFormat, targetPath.parent_path().string(),
                                     "." + targetPath.filename().string(), temporary);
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
