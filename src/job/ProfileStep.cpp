// The DICOM basic de-identification profile's part of a file's processing:
// the checks before the rules, the profile after them, and the leak check of
// the written output.
#include <dcmtk/dcmdata/dcdeftag.h>

#include "AnonymizationJob.h"
#include "BasicProfile.h"
#include "Conditions.h"
#include "LeakCheck.h"
#include "UidMapper.h"

bool AnonymizationJob::prepareProfile(DcmItem* dataset, const FileEntry& entry) {
    const int fileCount = total();
    OFString burnedIn;
    if (dataset->findAndGetOFString(DCM_BurnedInAnnotation, burnedIn).good() && burnedIn == "YES") {
        report(ReportError, entry.path, entry.name,
               "Burned in annotation: the pixel data may show who the patient is; the file is "
               "not written.",
               1, fileCount);
        return false;
    }
    // What the rules and the profile are about to remove or replace.
    std::set<DcmTagKey> ruleTags;
    for (const TagRule& rule : tagRules_) ruleTags.insert(rule.tag);
    leakCheck_ = std::make_unique<LeakCheck>();
    leakCheck_->collect(*dataset, BasicProfileTable::builtIn(), ruleTags);
    // The values the rules write may be anywhere in a source as well.
    for (const TagRule& rule : tagRules_) leakCheck_->allow(std::string(rule.value.c_str()));
    leakCheck_->allow(parameters_.newPatientName);
    leakCheck_->allow(parameters_.newPatientId);
    leakCheck_->allow(parameters_.physiciansName);
    leakCheck_->allow(parameters_.institutionName);
    return true;
}

void AnonymizationJob::applyProfile(DcmItem* dataset, const FileEntry& entry) {
    ProfileApplier profile(BasicProfileTable::builtIn(), *uidMapper_, ruleModifiedTags_);
    profile.apply(*dataset);
    const ProfileCounts& c = profile.counts();
    report(ReportInfo, entry.path, entry.name,
           formatText("DICOM basic profile: %d removed, %d emptied, %d replaced, %d UIDs, %d "
                      "private removed",
                      c.removed, c.emptied, c.replaced, c.uids, c.privateRemoved),
           0, total());
}

bool AnonymizationJob::checkOutputForLeaks(const std::string& output, const FileEntry& entry) {
    if (!leakCheck_) return true;
    // The new Patient IDs given so far, this file's among them.
    for (const auto& pair : patientIdMap_.entries()) leakCheck_->allow(pair.newId);
    const std::optional<std::string> hit = leakCheck_->findInFile(output);
    leakCheck_.reset();
    if (!hit) return true;
    report(ReportError, entry.path, entry.name,
           "Identifying value left in " + *hit + "; the output was not written.", 1, total());
    return false;
}
