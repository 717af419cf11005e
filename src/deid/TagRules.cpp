/*
 * Turns the run's choices into the ordered list of rules that the tag operations apply. A fixed
 * table ties each attribute to a treatment, a source for its value and a group; makeTagRules walks
 * it once, drops the rows whose group is off and fills in the value of the others. Nothing is kept
 * between calls, so the result depends on the choices alone.
 */
#include <dcmtk/dcmdata/dcdeftag.h>

#include "TagRule.h"

namespace {

// The groups of rules that the run's option flags switch on or off.
enum class Group { Always, AccessionNumber, Comments, Physicians, Institution, BirthDate, Dates };

// Where a rule's replacement value comes from.
enum class Value {
    // For the treatments that work out their date themselves and do not read the rule's value.
    None,
    Anonymized,
    // With counting on, this is the ID of the first patient met, and later ones count on from it.
    NewPatientId,
    NewPatientName,
    PhysiciansName,
    InstitutionName
};

// Holds the source of a value instead of its text, so that the table can be constant while the
// texts change with the choices.
struct RuleRow {
    DcmTagKey tag;
    const char* displayName;
    TagTreatment treatment;
    Value value;
    Group group;
};

// The rule table, in the order of application: one row a rule.
// clang-format off
const RuleRow ruleTable[] = {
    {DCM_PatientID, "Patient ID", ReplacePatientId, Value::NewPatientId, Group::Always},
    {DCM_PatientName, "Patients Name", Replace, Value::NewPatientName, Group::Always},
    {DCM_PatientBirthName, "Patients Birth Name", Replace, Value::Anonymized, Group::Always},
    {DCM_PatientMotherBirthName, "Patients Mothers Birth Name", Replace, Value::Anonymized, Group::Always},
    {DCM_PatientTelephoneNumbers, "Patients Telephone Number", Replace, Value::Anonymized, Group::Always},
    {DCM_AccessionNumber, "Accession Number", Replace, Value::Anonymized, Group::AccessionNumber},
    {DCM_PatientComments, "Patient Comment", Replace, Value::Anonymized, Group::Comments},
    {DCM_RETIRED_StudyComments, "Study Comment", Replace, Value::Anonymized, Group::Comments},
    {DCM_SeriesDescription, "Series Description", Replace, Value::Anonymized, Group::Comments},
    {DCM_ReferringPhysicianName, "Referring Physicians Name", Replace, Value::PhysiciansName, Group::Physicians},
    {DCM_ReferringPhysicianAddress, "Referring Physicians Address", Replace, Value::Anonymized, Group::Physicians},
    {DCM_ReferringPhysicianTelephoneNumbers, "Referring Physicians Telephone Numbers", Replace, Value::Anonymized, Group::Physicians},
    {DCM_InstitutionName, "Institution Name", Replace, Value::InstitutionName, Group::Institution},
    {DCM_InstitutionalDepartmentName, "Institutional Department Name", Replace, Value::Anonymized, Group::Institution},
    {DCM_InstitutionAddress, "Institution Address", Replace, Value::Anonymized, Group::Institution},
    {DCM_PatientBirthDate, "Patients Birthdate", ResetBirthDate, Value::None, Group::BirthDate},
    {DCM_RETIRED_StudyArrivalDate, "Study Arrival Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_RETIRED_StudyCompletionDate, "Study Completion Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_StudyDate, "Study Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_RETIRED_StudyReadDate, "Study Read Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_RETIRED_StudyVerifiedDate, "Study Verified Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_TreatmentDate, "Treatment Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_ReviewDate, "Review Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_PresentationCreationDate, "Presentation Creation Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_SeriesDate, "Series Date", SetCurrentDate, Value::None, Group::Dates},
    {DCM_ContentDate, "Content Date [Image Date]", SetCurrentDate, Value::None, Group::Dates},
};
// clang-format on

bool groupPresent(Group group, const TagRuleChoices& c) {
    switch (group) {
        case Group::Always:
            return true;
        case Group::AccessionNumber:
            return c.accessionNumber;
        case Group::Comments:
            return c.comments;
        case Group::Physicians:
            return c.physicians;
        case Group::Institution:
            return c.institution;
        case Group::BirthDate:
            return c.birthDate;
        case Group::Dates:
            return c.dates;
    }
    // Reached only by a value outside the enumerators; such a row is left out.
    return false;
}

OFString valueOf(Value value, const TagRuleChoices& c) {
    switch (value) {
        case Value::None:
            return OFString();
        case Value::Anonymized:
            // Ten characters, which fits the 16 that SH allows, the tightest VR among the rows
            // that use it.
            return OFString("Anonymized");
        case Value::NewPatientId:
            // Built from pointer and length, so a NUL inside the choice does not end the text
            // early.
            return OFString(c.newPatientId.data(), c.newPatientId.size());
        case Value::NewPatientName:
            return OFString(c.newPatientName.data(), c.newPatientName.size());
        case Value::PhysiciansName:
            return OFString(c.physiciansName.data(), c.physiciansName.size());
        case Value::InstitutionName:
            return OFString(c.institutionName.data(), c.institutionName.size());
    }
    return OFString();
}

}  // namespace

std::vector<TagRule> makeTagRules(const TagRuleChoices& choices) {
    std::vector<TagRule> rules;
    for (const RuleRow& row : ruleTable) {
        // A row switched off makes no rule at all, so its attribute is neither changed nor
        // reported by the rules; with every flag off, the five rows of Group::Always remain.
        if (!groupPresent(row.group, choices)) continue;
        // The order here is that of TagRule's members, which differs from RuleRow's: the value
        // comes before the treatment.
        rules.push_back({row.tag, valueOf(row.value, choices), row.treatment, row.displayName});
    }
    return rules;
}
