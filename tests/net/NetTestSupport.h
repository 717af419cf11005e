// DICOM files for the network tests: instances of one study, as a modality
// sends them, and DCMTK's command-line peers run to order.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"

namespace net_testing {

// An instance of the study `studyUid` with some pixels, in `syntax`.
inline testing_support::DicomContent studyInstance(
    const std::string& patientId, const std::string& accession, const std::string& studyUid,
    E_TransferSyntax syntax = EXS_LittleEndianExplicit) {
    testing_support::DicomContent content = testing_support::patientFile(patientId);
    content.attributes.push_back({DCM_AccessionNumber, accession});
    content.attributes.push_back({DCM_StudyInstanceUID, studyUid});
    content.attributes.push_back({DCM_SeriesInstanceUID, studyUid + ".1"});
    content.attributes.push_back({DCM_Modality, "OT"});
    content.pixelBytes = 64;
    content.transferSyntax = syntax;
    return content;
}

inline std::string newUid() {
    char uid[100];
    return dcmGenerateUniqueIdentifier(uid);
}

// Runs a shell command line, its output thrown away; its exit status.
inline int runQuietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace net_testing
