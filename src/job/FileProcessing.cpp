#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <memory>

#include "AnonymizationJob.h"
#include "Conditions.h"
#include "FileTask.h"
#include "FileWriting.h"
#include "SourceDigest.h"
#include "SourceLoading.h"
#include "UidMapper.h"

using obscurion::platform::SourceFile;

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
    if (prepared.loaded.good() && straightforward_)
        prepared.fileFormat->getDataset()->loadAllDataIntoMemory();
    // A file parsed whole holds about its size; one parsed in part its head
    // and the elements parsed; one that DCMTK reads as it needs it, its
    // small values.
    constexpr std::uint64_t SmallFile = 256 * 1024;
    prepared.footprint = static_cast<std::size_t>(
        prepared.direct ? prepared.direct->footprint()
                        : std::min<std::uint64_t>(prepared.source->size(), SmallFile));
    return prepared;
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
