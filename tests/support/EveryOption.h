// A run's choices as the desktop program makes them on its first start, with
// every group of attributes treated: what the tests and the fuzz harness run.
#pragma once

#include "JobTypes.h"

namespace testing_support {

inline void setEveryOption(JobParameters& parameters) {
    parameters.incrementPatientId = 1;
    parameters.anonymizeAccessionNumber = 1;
    parameters.anonymizeComments = 1;
    parameters.anonymizePhysicians = 1;
    parameters.anonymizeInstitution = 1;
    parameters.changeBirthDate = 1;
    parameters.setAllDatesToCurrent = 1;
    parameters.newPatientName = "Anonymized";
    parameters.newPatientId = "0000001";
    parameters.physiciansName = "Obscurion";
    parameters.institutionName = "Obscurion";
}

}  // namespace testing_support
