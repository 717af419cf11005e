#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/ofstd/ofstd.h>

#include "AnonymizationJob.h"
#include "Conditions.h"
#include "FileTask.h"
#include "MemoryStream.h"
#include "StructureScan.h"

namespace {

using obscurion::platform::SourceFile;

// The code DCMTK's file stream gives a file it cannot open, with the
// system's reason as its text.
constexpr unsigned short CannotOpenFileCode = 18;

// Files up to this size are read into memory once, through the opening, and
// scanned and parsed from there: two more openings of the file, and some
// twenty calls to the system, are saved.
constexpr std::size_t InMemoryBytes = 256 * 1024;

// Loads the file as DCMTK's loadFile does, but through the one opening of
// the source, and only once the structure scan has found it within limits.
OFCondition loadSource(const SourceFile& source, DcmFileFormat& fileFormat,
                       std::optional<StructureScan>& scanned) {
    switch (source.state()) {
        case SourceFile::State::notRegular:
            // A pipe or device would block the load for ever; it is refused
            // like any other stream that cannot be read.
            return EC_InvalidStream;
        case SourceFile::State::failed: {
            char text[256];
            return makeOFCondition(OFM_dcmdata, CannotOpenFileCode, OF_error,
                                   OFStandard::strerror(source.error(), text, sizeof text));
        }
        case SourceFile::State::open:
            break;
    }
    if (!source.isFolder()) {
        std::string bytes;
        const bool inMemory = source.readWhole(bytes, InMemoryBytes);
        const StructureScan& scan =
            scanned.emplace(inMemory ? scanStructureOf(bytes) : scanStructure(source.name()));
        if (!scan.exceeded.empty()) {
            return failed("File structure exceeds the limits (" + scan.exceeded + ").");
        }
        // The verdict DCMTK gives it, without the memory it takes to get there.
        if (scan.valuePastInflatedEnd)
            return scan.inflatedDataEnded ? EC_InvalidStream : EC_StreamNotifyClient;
        // A whole file parses from memory as loadFile parses it from disk
        // (all values loaded). A damaged one is left to loadFile, whose
        // verdict on where and how a file ends is the one reported.
        if (inMemory && scan.complete) {
            OFCondition status = fileFormat.clear();
            if (status.good()) {
                MemoryInputStream stream(bytes);
                fileFormat.transferInit();
                status = fileFormat.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
                fileFormat.transferEnd();
            }
            return status;
        }
    }
    return fileFormat.loadFile(source.name().c_str());
}

}  // namespace

PreparedFile AnonymizationJob::prepareFile(const FileEntry& entry) const {
    PreparedFile prepared;
    if (!entry.failure.empty()) {
        prepared.loaded = failed(entry.failure);
        return prepared;
    }
    // Values DCMTK has not loaded yet are read from the source while the
    // output is written: the source stays open, and outlives the file format.
    prepared.source = std::make_unique<SourceFile>(entry.path, !readAgainByPath_);
    prepared.fileFormat = std::make_unique<DcmFileFormat>();
    prepared.loaded = loadSource(*prepared.source, *prepared.fileFormat, prepared.scan);
    if (prepared.loaded.good() && straightforward_)
        prepared.fileFormat->getDataset()->loadAllDataIntoMemory();
    return prepared;
}

void AnonymizationJob::processFile(const FileEntry& entry, PreparedFile& prepared) {
    FileTask(*this, entry, prepared).run();
}
