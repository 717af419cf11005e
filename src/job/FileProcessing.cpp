#include <dcmtk/dcmdata/dcdeftag.h>

#include "AnonymizationJob.h"
#include "Conditions.h"
#include "FileTask.h"
#include "SourceLoading.h"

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
    return prepared;
}

void AnonymizationJob::processFile(const FileEntry& entry, PreparedFile& prepared) {
    FileTask(*this, entry, prepared).run();
}
