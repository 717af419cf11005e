#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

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

// Pixel data that the output can take from the source file as it stands: the
// last top-level element, not loaded, uncompressed in the file's own
// encoding, and stored (header and value) at the very end of the source.
// DCMTK would copy it through memory in blocks to the same bytes.
struct RawPixelData {
    DcmElement* element = nullptr;
    std::uint64_t offset = 0;  // where its header starts in the source
    std::uint64_t length = 0;  // header and value
};

std::optional<RawPixelData> rawPixelData(DcmDataset& dataset, const std::string& source) {
    const unsigned long count = dataset.card();
    DcmElement* last = count > 0 ? dataset.getElement(count - 1) : nullptr;
    if (!last || last->getTag() != DCM_PixelData || last->valueLoaded()) return std::nullopt;
    // A group length of the pixel data's group would have to count it.
    if (dataset.tagExists(DcmTagKey(0x7FE0, 0x0000))) return std::nullopt;
    const DcmXfer xfer(dataset.getOriginalXfer());
    if (xfer.isEncapsulated() || xfer.getStreamCompression() != ESC_none) return std::nullopt;
    const Uint32 valueLength = last->getLengthField();
    if (valueLength == DCM_UndefinedLength || valueLength % 2 != 0) return std::nullopt;

    // The header DCMTK writes for it, which must be the one in the source.
    std::string header;
    const bool bigEndian = xfer.getByteOrder() == EBO_BigEndian;
    auto put16 = [&](Uint16 v) {
        header += static_cast<char>(bigEndian ? v >> 8 : v & 0xFF);
        header += static_cast<char>(bigEndian ? v & 0xFF : v >> 8);
    };
    auto put32 = [&](Uint32 v) {
        for (int i = 0; i < 4; ++i) {
            const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
            header += static_cast<char>((v >> shift) & 0xFF);
        }
    };
    put16(0x7FE0);
    put16(0x0010);
    if (xfer.isExplicitVR()) {
        const DcmVR vr(last->getVR());
        if (vr.getEVR() != EVR_OB && vr.getEVR() != EVR_OW) return std::nullopt;
        header += vr.getValidVRName();
        header += std::string(2, '\0');
    }
    put32(valueLength);

    std::error_code error;
    const std::uintmax_t size = fs::file_size(source, error);
    if (error || size < header.size() + valueLength) return std::nullopt;
    const std::uint64_t offset = size - valueLength - header.size();
    std::ifstream in(source, std::ios::binary);
    std::string found(header.size(), '\0');
    if (!in.seekg(static_cast<std::streamoff>(offset)) || !in.read(found.data(), found.size()) ||
        found != header) {
        return std::nullopt;
    }
    return RawPixelData{last, offset, header.size() + valueLength};
}

// Writes the same bytes as DCMTK's saveFile with its defaults, into a new
// file of this program's own, and puts it in place only once it is whole.
// Opening a new file once, instead of reopening and truncating a named one,
// spares the file system a forced write-back at every close. DCMTK hands its
// output over in pieces of a few bytes, so the file gets a large buffer (kept
// by the job across files), flushed and checked before the file is put in
// place, so that a failed write (a full disk) is never lost at the close.
// Pixel data stored at the end of the source is copied in the kernel rather
// than through memory.
bool writeToNewFile(DcmFileFormat& fileFormat, const std::string& source, const std::string& target,
                    std::vector<char>& buffer) {
    const fs::path targetPath(target);
    auto file = obscurion::platform::openNewFile(targetPath.parent_path().string(),
                                                 "." + targetPath.filename().string());
    if (!file) return false;
    std::setvbuf(file->file, buffer.data(), _IOFBF, buffer.size());
    DcmDataset& dataset = *fileFormat.getDataset();
    const std::optional<RawPixelData> raw = rawPixelData(dataset, source);
    if (raw) dataset.remove(raw->element);
    bool placed = false;
    {
        DcmOutputFileStream stream(file->file);  // closes the file when it goes
        DcmWriteCache cache;
        fileFormat.transferInit();
        OFCondition written =
            fileFormat.write(stream, EXS_Unknown, EET_UndefinedLength, &cache, EGL_recalcGL,
                             EPD_noChange, 0, 0, 0, EWM_createNewMeta);
        fileFormat.transferEnd();
        if (written.good()) {
            stream.flush();
            written = stream.status();
        }
        placed = written.good() && std::fflush(file->file) == 0 && !std::ferror(file->file) &&
                 (!raw || obscurion::platform::appendFileRange(source, raw->offset, raw->length,
                                                               file->file)) &&
                 obscurion::platform::placeNewFile(*file, target);
    }
    if (raw) dataset.insert(raw->element, OFTrue);
    if (!placed) obscurion::platform::discardNewFile(*file);
    return placed;
}

}  // namespace

// Never leaves a damaged file where a good one was: the output appears under
// its name only once it has been written whole, also when the target is the
// very file that was loaded and is still being read.
bool AnonymizationJob::writeFile(DcmFileFormat& fileFormat, const std::string& source,
                                 const std::string& target) {
    if (!straightforward_) return writeToNewFile(fileFormat, source, target, writeBuffer_);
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
    if (fileFormat && !target.taken && writeFile(*fileFormat, entry.path, target.path)) {
        return succeeded(formatText("File saved to '%s'", target.path.c_str()));
    }
    return failed(formatText("Can't save file to '%s'.", target.path.c_str()));
}
