#include "FileWriting.h"

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <cstdint>
#include <fstream>
#include <optional>

#include "Conditions.h"
#include "MemoryStream.h"
#include "Platform.h"
#include "StructureScan.h"

namespace {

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

bool metaInstanceUidInvented(DcmFileFormat& fileFormat) {
    DcmStack found;
    if (fileFormat.getDataset()->search(DCM_SOPInstanceUID, found).bad()) return true;
    // DCMTK takes the first it finds only as a UID: of another VR (stored
    // as UN or TM, or under a VR name it does not know) it makes one up, as
    // it does for an empty one.
    DcmObject* first = found.top();
    auto* text = first && first->ident() == EVR_UI ? dynamic_cast<DcmByteString*>(first) : nullptr;
    char* uid = nullptr;
    return !text || text->getString(uid).bad() || uid == nullptr || *uid == '\0';
}

namespace {

// The way saveFile writes the meta header: made anew, all of it, from the
// data set. Where that would make up the instance UID, the meta header is
// emptied here instead, as saveFile would, but for the UID it holds, which
// DCMTK then keeps while it makes the rest anew.
E_FileWriteMode metaHeaderWriting(DcmFileFormat& fileFormat) {
    if (!metaInstanceUidInvented(fileFormat)) return EWM_createNewMeta;
    DcmMetaInfo& meta = *fileFormat.getMetaInfo();
    OFString uid;
    if (meta.findAndGetOFStringArray(DCM_MediaStorageSOPInstanceUID, uid).bad() || uid.empty())
        return EWM_createNewMeta;
    meta.clear();
    if (meta.putAndInsertString(DCM_MediaStorageSOPInstanceUID, uid.c_str()).bad())
        return EWM_createNewMeta;
    return EWM_fileformat;
}

}  // namespace

OFCondition encodeAsSaveFile(DcmFileFormat& fileFormat, DcmOutputStream& stream) {
    DcmWriteCache cache;
    const E_FileWriteMode writeMode = metaHeaderWriting(fileFormat);
    fileFormat.transferInit();
    OFCondition written = fileFormat.write(stream, EXS_Unknown, EET_UndefinedLength, &cache,
                                           EGL_recalcGL, EPD_noChange, 0, 0, 0, writeMode);
    fileFormat.transferEnd();
    if (written.good()) {
        stream.flush();
        written = stream.status();
    }
    return written;
}

// A meta header made anew has a preamble of zeros; it takes the elements of
// the old one, and the old one takes it all.
void clearPreamble(DcmFileFormat& fileFormat) {
    DcmMetaInfo& meta = *fileFormat.getMetaInfo();
    DcmMetaInfo fresh;
    for (DcmObject* object = meta.nextInContainer(nullptr); object;
         object = meta.nextInContainer(object)) {
        fresh.insert(static_cast<DcmElement*>(object->clone()));
    }
    meta = fresh;
}

OFCondition encodeWithSaveFile(DcmFileFormat& fileFormat, const std::string& path) {
    const E_FileWriteMode writeMode = metaHeaderWriting(fileFormat);
    return fileFormat.saveFile(path.c_str(), EXS_Unknown, EET_UndefinedLength, EGL_recalcGL,
                               EPD_noChange, 0, 0, writeMode);
}

// DCMTK hands its output over in pieces of a few bytes, so the file gets a
// large buffer, flushed and checked before the answer, so that a failed
// write (a full disk) is never lost at the close.
OFCondition encodeStreaming(DcmFileFormat& fileFormat, std::FILE* file, DcmOutputFileStream& stream,
                            std::vector<char>& buffer, const std::string& source,
                            const StructureScan* sourceScan, std::string* encoded,
                            std::size_t encodedLimit) {
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    DcmDataset& dataset = *fileFormat.getDataset();
    const std::optional<RawPixelData> raw = rawPixelData(dataset, source, sourceScan);
    if (raw) dataset.remove(raw->element);
    if (encoded) {
        encoded->clear();
        // What the values take is about what the encoding takes; only where
        // a length is not at hand (a sequence, encapsulated pixel data) is it
        // worked out.
        const E_TransferSyntax xfer = dataset.getOriginalXfer();
        std::uint64_t size = 0;
        for (DcmObject* object = dataset.nextInContainer(nullptr); object && size <= encodedLimit;
             object = dataset.nextInContainer(object)) {
            const Uint32 length = object->getLengthField();
            size += object->ident() == EVR_SQ || length == DCM_UndefinedLength
                        ? object->calcElementLength(xfer, EET_UndefinedLength)
                        : std::uint64_t{length} + 12;
        }
        if (size > encodedLimit) encoded = nullptr;
    }
    OFCondition result;
    if (encoded) {
        StringOutputStream memory(*encoded);
        result = encodeAsSaveFile(fileFormat, memory);
        if (result.good() &&
            std::fwrite(encoded->data(), 1, encoded->size(), file) != encoded->size()) {
            result = failed("The output could not be written.");
        }
    } else {
        result = encodeAsSaveFile(fileFormat, stream);
    }
    if (result.good() && (std::fflush(file) != 0 || std::ferror(file)))
        result = failed("The output could not be written.");
    if (result.good() && raw &&
        !obscurion::platform::appendFileRange(source, raw->offset, raw->length, file)) {
        result = failed("The pixel data could not be copied into the output.");
    }
    if (raw) dataset.insert(raw->element, OFTrue);
    return result;
}
