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
#include "OutputFile.h"
#include "Conditions.h"
#include "StructureScan.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Whether both paths name one file that exists.
bool sameFile(const std::string& a, const std::string& b) {
    const auto first = obscurion::platform::fileId(a);
    return first && first == obscurion::platform::fileId(b);
}

// Whether the path names a folder, following links: no file can be saved there.
bool isFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(fs::status(path, error));
}

// Pixel data that the output can take from the source file as it stands: the
// last top-level element, not loaded, uncompressed in the file's own
// encoding, and stored (header and value) at the very end of the source,
// where a reading of the source's structure, DCMTK's own way, found it.
// DCMTK would copy it through memory in blocks to the same bytes.
struct RawPixelData {
    DcmElement* element = nullptr;
    std::uint64_t offset = 0;  // where its header starts in the source
    std::uint64_t length = 0;  // header and value
};

std::optional<RawPixelData> rawPixelData(DcmDataset& dataset, const std::string& source,
                                         const StructureScan* sourceScan) {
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

    // Its place comes from the parse (the size of the file alone can be
    // misleading: bytes DCMTK does not read may follow the pixel data).
    const StructureScan scan = sourceScan ? *sourceScan : scanStructure(source);
    const DcmXfer scanned(scan.dataSetXfer);
    if (!scan.trailingPixelData || scanned.isExplicitVR() != xfer.isExplicitVR() ||
        scanned.getByteOrder() != xfer.getByteOrder() ||
        scan.trailingPixelData->length != header.size() + valueLength) {
        return std::nullopt;
    }
    const std::uint64_t offset = scan.trailingPixelData->offset;
    std::ifstream in(source, std::ios::binary);
    std::string found(header.size(), '\0');
    if (!in.seekg(static_cast<std::streamoff>(offset)) || !in.read(found.data(), found.size()) ||
        found != header) {
        return std::nullopt;
    }
    return RawPixelData{last, offset, header.size() + valueLength};
}

}  // namespace

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    if (!file_) return;
    if (!placed_) obscurion::platform::discardNewFile(*file_);
    if (stream_) {
        stream_.reset();  // closes the file
    } else {
        std::fclose(file_->file);
    }
}

bool OutputFile::writeWithSaveFile(DcmFileFormat& fileFormat, const std::string& folder) {
    file_ = obscurion::platform::openNewFile(folder);
    if (!file_) return false;
    return fileFormat.saveFile(obscurion::platform::newFilePath(*file_).c_str()).good();
}

// Opening a new file once, instead of reopening and truncating a named one,
// spares the file system a forced write-back at every close. DCMTK hands its
// output over in pieces of a few bytes, so the file gets a large buffer (kept
// by the job across files: the file is closed, all flushed, before the next
// one is written), flushed and checked before anything reads it, so that a
// failed write (a full disk) is never lost at the close.
bool OutputFile::writeStreaming(DcmFileFormat& fileFormat, const std::string& source,
                                const StructureScan* sourceScan, const std::string& folder,
                                std::vector<char>& buffer) {
    file_ = obscurion::platform::openNewFile(folder);
    if (!file_) return false;
    std::setvbuf(file_->file, buffer.data(), _IOFBF, buffer.size());
    DcmDataset& dataset = *fileFormat.getDataset();
    const std::optional<RawPixelData> raw = rawPixelData(dataset, source, sourceScan);
    if (raw) dataset.remove(raw->element);
    stream_ = std::make_unique<DcmOutputFileStream>(file_->file);
    DcmWriteCache cache;
    fileFormat.transferInit();
    OFCondition written = fileFormat.write(*stream_, EXS_Unknown, EET_UndefinedLength, &cache,
                                           EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_createNewMeta);
    fileFormat.transferEnd();
    if (written.good()) {
        stream_->flush();
        written = stream_->status();
    }
    const bool whole =
        written.good() && std::fflush(file_->file) == 0 && !std::ferror(file_->file) &&
        (!raw ||
         obscurion::platform::appendFileRange(source, raw->offset, raw->length, file_->file));
    if (raw) dataset.insert(raw->element, OFTrue);
    return whole;
}

std::string OutputFile::readPath() const {
    return file_ ? obscurion::platform::newFilePath(*file_) : std::string();
}

bool OutputFile::place(const OutputTarget& target, std::string& path) {
    using obscurion::platform::Placement;
    path = target.path;
    if (!file_ || placed_) return false;
    Placement placement = obscurion::platform::placeNewFile(*file_, path, target.replace);
    if (placement == Placement::targetExists && !target.fallback.empty()) {
        path = target.fallback;
        placement = obscurion::platform::placeNewFile(*file_, path, false);
    }
    placed_ = placement == Placement::placed;
    return placed_;
}

bool OutputFile::unplace(const std::string& path) {
    if (!file_ || !placed_) return false;
    return obscurion::platform::removePlacedFile(*file_, path);
}

bool AnonymizationJob::writeOutput(OutputFile& output, DcmFileFormat& fileFormat,
                                   const FileEntry& entry, const OutputTarget& target,
                                   const StructureScan* sourceScan) {
    const std::string folder = fs::path(target.path).parent_path().string();
    if (parameters_.keepSubfolders && !parameters_.singleFile) {
        // The sub-folders an output goes to are made as it is written, each
        // a real folder below the output folder.
        const std::string relative = fs::path(entry.name).parent_path().string();
        std::error_code ignored;
        if (!relative.empty() &&
            (fs::create_directories(parameters_.outputPath, ignored),
             !obscurion::platform::makeFoldersBelow(parameters_.outputPath, relative))) {
            return false;
        }
    }
    // What a killed run left in a folder goes before this run writes there.
    if (sweptFolders_.insert(folder).second)
        obscurion::platform::removeStaleTemporaries(folder.empty() ? "." : folder, runStart_);
    if (straightforward_) return output.writeWithSaveFile(fileFormat, folder);
    return output.writeStreaming(fileFormat, entry.path, sourceScan, folder, writeBuffer_);
}

OutputTarget AnonymizationJob::outputTarget(const FileEntry& entry) const {
    const JobParameters& p = parameters_;
    std::string target = p.outputPath;
    if (!p.singleFile) {
        if (target.empty() || target.back() != '/') target += '/';
        target += entry.name;
    } else if (isFolder(target)) {
        // One file into a folder goes there under its own name, as cp does.
        if (target.back() != '/') target += '/';
        target += fs::path(p.inputPath).filename().string();
    }
    if (p.overwriteExisting) return {target, false, true, {}};
    // Without overwriting, nothing that exists is replaced: neither the target
    // (the input itself, when output and input are one file) nor a ".bak"
    // file, which may be the user's own backup or an earlier file's output.
    const bool inPlace = p.singleFile && (target == p.inputPath || sameFile(target, p.inputPath));
    // An output that appears after this test goes to ".bak" all the same.
    if (!inPlace && !exists(target)) return {target, false, false, target + ".bak"};
    target += ".bak";
    return {target, exists(target), false, {}};
}

std::string AnonymizationJob::outputName(const FileEntry& entry) const {
    const JobParameters& p = parameters_;
    if (!p.keepSubfolders || p.singleFile) return entry.name;
    // The collection named each file by the input path, "/" and the names of
    // the folders it went through.
    const std::string root =
        !p.inputPath.empty() && p.inputPath.back() == '/' ? p.inputPath : p.inputPath + '/';
    if (entry.path.size() > root.size() && entry.path.compare(0, root.size(), root) == 0)
        return entry.path.substr(root.size());
    return entry.name;
}

OFCondition AnonymizationJob::saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry) {
    return saveOutput(fileFormat, entry, outputTarget(entry));
}

OFCondition AnonymizationJob::saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry,
                                         const OutputTarget& target) {
    std::string path = target.path;
    OutputFile output;
    if (fileFormat && !target.taken &&
        writeOutput(output, *fileFormat, entry, target, nullptr) && output.place(target, path)) {
        return succeeded(formatText("File saved to '%s'", path.c_str()));
    }
    return failed(formatText("Can't save file to '%s'.", path.c_str()));
}
