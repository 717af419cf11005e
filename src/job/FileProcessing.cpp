#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <openssl/evp.h>

#include <memory>

#include "AnonymizationJob.h"
#include "Conditions.h"
#include "FileTask.h"
#include "FileWriting.h"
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

namespace {

// The SHA-256 of all the source holds, read through its opening.
bool sourceDigest(const SourceFile& source, unsigned char (&digest)[32]) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
    constexpr std::size_t Block = 1 << 20;
    std::string block;
    for (std::uint64_t at = 0; at < source.size(); at += Block) {
        block.clear();
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(Block, source.size() - at));
        if (!source.readRange(at, length, block) ||
            EVP_DigestUpdate(context.get(), block.data(), block.size()) != 1) {
            return false;
        }
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == sizeof digest;
}

}  // namespace

bool AnonymizationJob::settleMetaInstanceUid(DcmFileFormat& fileFormat, const SourceFile& source) {
    if (!metaInstanceUidInvented(fileFormat)) return true;
    unsigned char digest[32];
    if (!sourceDigest(source, digest)) return false;
    std::string uid = digestUid(digest);
    if (uidMapper_) uid = uidMapper_->map(uid);
    return fileFormat.getMetaInfo()
        ->putAndInsertString(DCM_MediaStorageSOPInstanceUID, uid.c_str())
        .good();
}
