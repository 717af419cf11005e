#include "SourceLoading.h"

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/ofstd/ofstd.h>

#include <string>

#include "Conditions.h"
#include "MemoryStream.h"

using obscurion::platform::SourceFile;

namespace {

// The code DCMTK's file stream gives a file it cannot open, with the
// system's reason as its text.
constexpr unsigned short CannotOpenFileCode = 18;

// Files up to this size are read into memory once, through the opening, and
// scanned and parsed from there: two more openings of the file, and some
// twenty calls to the system, are saved.
constexpr std::size_t InMemoryBytes = 256 * 1024;

}  // namespace

OFCondition loadSource(const SourceFile& source, DcmFileFormat& fileFormat,
                       std::optional<StructureScan>& scanned,
                       const std::vector<DcmTagKey>* directTags,
                       std::optional<DirectSource>* direct) {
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
        const bool forCopy = directTags && direct;
        const StructureScan& scan =
            scanned.emplace(inMemory ? scanStructureOf(bytes, {}, forCopy)
                                     : scanStructureOf(source, {}, forCopy));
        if (!scan.exceeded.empty()) {
            return failed("File structure exceeds the limits (" + scan.exceeded + ").");
        }
        // The verdict DCMTK gives it, without the memory it takes to get there.
        if (scan.valuePastInflatedEnd)
            return scan.inflatedDataEnded ? EC_InvalidStream : EC_StreamNotifyClient;
        if (directTags && direct && !scan.stored.empty()) {
            std::string none;
            DirectSource copy;
            if (loadForDirectCopy(source, inMemory ? bytes : none, scan, *directTags, fileFormat,
                                  copy)) {
                direct->emplace(std::move(copy));
                return EC_Normal;
            }
        }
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
