#include <dcmtk/dcmdata/dcdeftag.h>

#include "AnonymizationJob.h"
#include "Conditions.h"
#include "MappingFile.h"
#include "SourceLoading.h"

namespace {

using obscurion::platform::SourceFile;

}  // namespace

bool AnonymizationJob::addMappingRow(DcmItem* dataset, const FileEntry& entry,
                                     const std::string& originalId,
                                     const std::string& originalStudyUid,
                                     const std::string& outputPath) {
    MappingRow row;
    row.originalPatientId = originalId;
    row.originalStudyUid = originalStudyUid;
    OFString value;
    if (dataset->findAndGetOFStringArray(DCM_PatientID, value).good())
        row.newPatientId = value.c_str();
    if (dataset->findAndGetOFStringArray(DCM_StudyInstanceUID, value).good())
        row.newStudyUid = value.c_str();
    row.inputPath = entry.path;
    row.outputPath = outputPath;
    if (mapping_->addRow(row)) return true;
    report(ReportError, entry.path, entry.name,
           "Can't write to the mapping file; the output was removed.", 1, total());
    return false;
}

bool AnonymizationJob::saveChecked(DcmFileFormat& fileFormat, const FileEntry& entry,
                                   const PreparedFile& prepared, const std::string& originalId,
                                   const std::string& originalStudyUid) {
    const FileEntry output{prepared.source->name(), outputName(entry)};
    const OutputTarget target = outputTarget(output);
    std::string path = target.path;
    auto cannotSave = [&] {
        const OFCondition failure = failed(formatText("Can't save file to '%s'.", path.c_str()));
        report(ReportError, entry.path, entry.name, failure.text(), failure.code(), total());
        return false;
    };
    OutputFile written;
    if (target.taken ||
        !writeOutput(written, fileFormat, output, target, prepared.scan ? &*prepared.scan : nullptr))
        return cannotSave();
    // Until it is placed the output has no name anyone could take it by
    // (a killed run leaves at most a temporary that the next run removes),
    // and a failure below leaves whatever was at the target as it was.
    if (parameters_.basicProfile && !checkOutputForLeaks(written.readPath(), entry)) return false;
    DcmDataset* dataset = fileFormat.getDataset();
    if (target.replace) {
        // What the output replaces (an earlier output, or the input itself)
        // goes only for a checked output whose row is written.
        if (mapping_ && !addMappingRow(dataset, entry, originalId, originalStudyUid, target.path))
            return false;
        if (!written.place(target, path)) return cannotSave();
    } else {
        // Placed without replacing anything, it may have to go to its
        // fallback: the row names where it went, or it is taken back.
        if (!written.place(target, path)) return cannotSave();
        if (mapping_ && !addMappingRow(dataset, entry, originalId, originalStudyUid, path)) {
            written.unplace(path);
            return false;
        }
    }
    const OFCondition saved = succeeded(formatText("File saved to '%s'", path.c_str()));
    report(ReportInfo, entry.path, entry.name, saved.text(), 0, total());
    return true;
}

void AnonymizationJob::processFile(FileEntry entry) {
    PreparedFile prepared = prepareFile(entry);
    finishFile(entry, prepared);
}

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

void AnonymizationJob::finishFile(const FileEntry& entry, PreparedFile& prepared) {
    const int fileCount = total();
    auto fail = [&] {
        report(FileFailed, entry.path, entry.name, "Anonymizing failed.", 1, fileCount);
    };

    const OFCondition& loaded = prepared.loaded;
    if (loaded.bad()) {
        report(ReportError, entry.path, entry.name, loaded.text(), loaded.code(), fileCount);
        fail();
        return;
    }
    const SourceFile& source = *prepared.source;
    DcmFileFormat& fileFormat = *prepared.fileFormat;

    DcmDataset* dataset = fileFormat.getDataset();

    OFString patientId;
    OFString patientName;
    if (dataset->findAndGetOFString(DCM_PatientID, patientId, 0, OFFalse).bad() &&
        dataset->findAndGetOFString(DCM_PatientName, patientName, 0, OFFalse).bad()) {
        report(ReportError, entry.path, entry.name,
               "File has not the dicom tags 'patient id' & 'patient name'.",
               StatusNoPatientOrNoRule, fileCount);
        fail();
        return;
    }

    // What the mapping links the new values to, as the file came.
    OFString originalId;
    OFString originalStudyUid;
    if (mapping_) {
        dataset->findAndGetOFStringArray(DCM_PatientID, originalId);
        dataset->findAndGetOFStringArray(DCM_StudyInstanceUID, originalStudyUid);
    }

    if (parameters_.basicProfile && !prepareProfile(dataset, entry)) {
        fail();
        return;
    }

    report(ReportInfo, entry.path, entry.name, "Start to process the file.", 0, fileCount);
    const int modified = applyTagRules(dataset, entry);
    if (modified == 0) {
        report(ReportError, entry.path, entry.name, "No tag modified.", StatusNoPatientOrNoRule,
               fileCount);
        fail();
        return;
    }
    if (parameters_.basicProfile) applyProfile(dataset, entry);

    report(ReportInfo, entry.path, entry.name,
           formatText("File processing ended (modified tags: %i of %i)", modified,
                      static_cast<int>(tagRules_.size())),
           0, fileCount);
    // An output must not mix what was loaded with what the file holds now.
    if (!source.unchanged()) {
        const OFCondition changed = failed("File changed while it was processed.");
        report(ReportError, entry.path, entry.name, changed.text(), changed.code(), fileCount);
        fail();
        return;
    }
    if (!saveChecked(fileFormat, entry, prepared, originalId.c_str(), originalStudyUid.c_str())) {
        fail();
        return;
    }
    report(FileSucceeded, entry.path, entry.name, "File anonymized.", 0, fileCount);
}
