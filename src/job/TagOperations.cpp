// The job's tag operations: the treatments of the rule table, with what the
// run lends them (its numbering of patients, its clock).
#include "TagOperations.h"

#include "AnonymizationJob.h"
#include "KeyedPatientId.h"

OFCondition AnonymizationJob::replaceValue(DcmItem* dataset, TagRule rule) {
    return deid::replaceValue(dataset, rule);
}

OFCondition AnonymizationJob::replacePatientId(DcmItem* dataset, TagRule rule,
                                               int incrementPatientId) {
    // Both ways work on patientIdMap_; the keyed one also gets patientKey_ and keyedPatientId_.
    // The rule is this function's own copy, so moving from it leaves the entry in tagRules_
    // intact.
    if (parameters_.keyedPatientId) {
        return deid::replaceKeyedPatientId(dataset, std::move(rule), patientKey_,
                                           incrementPatientId != 0, patientIdMap_, keyedPatientId_);
    }
    return deid::replacePatientId(dataset, std::move(rule), incrementPatientId != 0, patientIdMap_);
}

OFCondition AnonymizationJob::resetBirthDate(DcmItem* dataset, TagRule rule) {
    return deid::resetBirthDate(dataset, rule);
}

OFCondition AnonymizationJob::setCurrentDate(DcmItem* dataset, TagRule rule) {
    // The clock is read at each call, so a rule gets the moment at which it is applied.
    return deid::setCurrentDate(dataset, rule, clock_());
}

OFCondition AnonymizationJob::deleteTag(DcmItem* dataset, TagRule rule) {
    return deid::deleteTag(dataset, rule);
}

// The table is built from parameters_ as they are now and replaces the old one, so a later change
// to them needs another call.
void AnonymizationJob::buildTagRules() { tagRules_ = makeTagRules(tagRuleChoices(parameters_)); }

// Turns the integer settings into switches, where any nonzero value means on.
TagRuleChoices tagRuleChoices(const JobParameters& p) {
    TagRuleChoices choices;
    choices.accessionNumber = p.anonymizeAccessionNumber != 0;
    choices.comments = p.anonymizeComments != 0;
    choices.physicians = p.anonymizePhysicians != 0;
    choices.institution = p.anonymizeInstitution != 0;
    choices.birthDate = p.changeBirthDate != 0;
    choices.dates = p.setAllDatesToCurrent != 0;
    // The texts are copied whatever the switches say: physiciansName is passed on even when
    // physicians is false.
    choices.newPatientId = p.newPatientId;
    choices.newPatientName = p.newPatientName;
    choices.physiciansName = p.physiciansName;
    choices.institutionName = p.institutionName;
    return choices;
}
