#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "AnonymizationJob.h"
#include "BasicProfile.h"
#include "Conditions.h"
#include "FileTask.h"
#include "FileWriting.h"
#include "SourceDigest.h"
#include "SourceLoading.h"
#include "UidMapper.h"

using obscurion::platform::SourceFile;

namespace {

// Whether the file's first bytes could begin a DICOM file: "DICM" after the
// 128-byte preamble, or a data set (or meta header) without one, whose first
// element has an even group up to the pixel data's and either an explicit
// VR or a plausible length, in either byte order. What fails DCMTK
// without this is no damaged DICOM file but something else altogether.
bool beginsAsDicom(const std::string& head, std::uintmax_t size) {
    if (head.size() >= 132 && head.compare(128, 4, "DICM") == 0) return true;
    if (head.size() < 8) return false;
    auto byte = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(head[i]));
    };
    static const char* const vrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL",
                                      "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV", "OW",
                                      "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC",
                                      "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    const std::string vr = head.substr(4, 2);
    const bool explicitVr = std::find(std::begin(vrs), std::end(vrs), vr) != std::end(vrs);
    for (const bool little : {true, false}) {
        const unsigned group = little ? byte(0) | byte(1) << 8 : byte(0) << 8 | byte(1);
        if (group % 2 != 0 || group > 0x7FE0) continue;
        const std::uint32_t length =
            little ? byte(4) | byte(5) << 8 | byte(6) << 16 | std::uint32_t{byte(7)} << 24
                   : std::uint32_t{byte(4)} << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
        // A first element's length is small, even in a file cut short; text's
        // four bytes there make a length of half a gigabyte at least.
        if (explicitVr || length == 0xFFFFFFFFu || length < 0x01000000u || length <= size - 8)
            return true;
    }
    return false;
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
    prepared.source =
        std::make_unique<SourceFile>(entry.path, !readAgainByPath_, entry.listedRegular);
    prepared.fileFormat = std::make_unique<DcmFileFormat>();
    prepared.loaded = loadSource(*prepared.source, *prepared.fileFormat, prepared.scan,
                                 directTags_.empty() ? nullptr : &directTags_, &prepared.direct);
    // DCMTK's reason for what is no DICOM file at all would puzzle anyone
    // ("I/O suspension or premature end of stream" for a PNG): such a file
    // is said to be what it is. A damaged DICOM file keeps DCMTK's reason.
    if (prepared.loaded.bad() && prepared.source->descriptor() >= 0 &&
        !prepared.source->isFolder()) {
        std::string head;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uintmax_t>(prepared.source->size(), 132));
        if (prepared.source->readRange(0, length, head) &&
            !beginsAsDicom(head, prepared.source->size()))
            prepared.loaded = failed("Not a DICOM file.");
    }
    if (prepared.loaded.good() && straightforward_)
        prepared.fileFormat->getDataset()->loadAllDataIntoMemory();
    // The profile's values to look for depend on the file alone: a loader
    // notes them, beside the job rather than on its thread.
    if (prepared.loaded.good() && parameters_.basicProfile)
        prepared.leakCheck = notedValues(*prepared.fileFormat->getDataset());
    // A file parsed whole holds about its size; one parsed in part its head
    // and the elements parsed; one that DCMTK reads as it needs it, its
    // small values.
    constexpr std::uint64_t SmallFile = 256 * 1024;
    prepared.footprint = static_cast<std::size_t>(
        prepared.direct ? prepared.direct->footprint()
                        : std::min<std::uint64_t>(prepared.source->size(), SmallFile));
    return prepared;
}

std::unique_ptr<LeakCheck> AnonymizationJob::notedValues(DcmItem& dataset) const {
    std::set<DcmTagKey> ruleTags;
    for (const TagRule& rule : tagRules_) ruleTags.insert(rule.tag);
    auto check = std::make_unique<LeakCheck>();
    check->collect(dataset, BasicProfileTable::builtIn(), ruleTags);
    return check;
}

void AnonymizationJob::processFile(const FileEntry& entry, PreparedFile& prepared) {
    FileTask(*this, entry, prepared).run();
}

bool AnonymizationJob::settleMetaInstanceUid(DcmFileFormat& fileFormat, SourceDigest& source) {
    if (!metaInstanceUidInvented(fileFormat)) return true;
    const SourceDigest::Bytes* digest = source.get();
    if (!digest) return false;
    std::string uid = digestUid(digest->data());
    if (uidMapper_) uid = uidMapper_->map(uid);
    return fileFormat.getMetaInfo()
        ->putAndInsertString(DCM_MediaStorageSOPInstanceUID, uid.c_str())
        .good();
}
