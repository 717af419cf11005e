/*
 * Takes one file through loading, a check for patient tags, the tag rules and saving. A stage that
 * fails ends the work, so nothing is saved unless a rule changed something. Each path reports
 * either FileFailed or FileSucceeded at its end, after the report that gives the reason or result.
 */
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>

#include "AnonymizationJob.h"
#include "Conditions.h"

void AnonymizationJob::processFile(FileEntry entry) {
    const int fileCount = total();
    auto fail = [&] {
        report(FileFailed, entry.path, entry.name, "Anonymizing failed.", 1, fileCount);
    };

    DcmFileFormat fileFormat;
    // A pipe or device in the tree would block the load for ever; it is
    // refused like any other stream that cannot be read.
    const OFCondition loaded = obscurion::platform::isSpecialFile(entry.path)
                                   ? OFCondition(EC_InvalidStream)
                                   : fileFormat.loadFile(entry.path.c_str());
    if (loaded.bad()) {
        report(ReportError, entry.path, entry.name, loaded.text(), loaded.code(), fileCount);
        fail();
        return;
    }

    // The dataset belongs to fileFormat, so changes made through this pointer are what saveOutput
    // later receives.
    DcmDataset* dataset = fileFormat.getDataset();
    // DCMTK may leave large values in the source file until they are used; this reads them now.
    if (straightforward_) dataset->loadAllDataIntoMemory();

    OFString patientId;
    OFString patientName;
    // One of the two tags is enough, and it must stand at the top level, as OFFalse keeps the
    // search out of sequences. When the ID is found, the name is not looked up and patientName
    // stays empty.
    if (dataset->findAndGetOFString(DCM_PatientID, patientId, 0, OFFalse).bad() &&
        dataset->findAndGetOFString(DCM_PatientName, patientName, 0, OFFalse).bad()) {
        report(ReportError, entry.path, entry.name,
               "File has not the dicom tags 'patient id' & 'patient name'.",
               StatusNoPatientOrNoRule, fileCount);
        fail();
        return;
    }

    report(ReportInfo, entry.path, entry.name, "Start to process the file.", 0, fileCount);
    const int modified = applyTagRules(dataset, entry);
    // A file that no rule changed counts as failed, so it is not passed on as anonymized.
    if (modified == 0) {
        report(ReportError, entry.path, entry.name, "No tag modified.", StatusNoPatientOrNoRule,
               fileCount);
        fail();
        return;
    }

    report(ReportInfo, entry.path, entry.name,
           formatText("File processing ended (modified tags: %i of %i)", modified,
                      static_cast<int>(tagRules_.size())),
           0, fileCount);
    const OFCondition saved = saveOutput(&fileFormat, entry);
    if (saved.good()) {
        report(ReportInfo, entry.path, entry.name, saved.text(), 0, fileCount);
        report(FileSucceeded, entry.path, entry.name, "File anonymized.", 0, fileCount);
    } else {
        report(ReportError, entry.path, entry.name, saved.text(), saved.code(), fileCount);
        fail();
    }
}
