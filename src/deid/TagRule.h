// The tag rule table: which top-level attributes a run treats, how, and with
// which replacement value, in the order they are applied.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofstring.h>

#include <string>
#include <vector>

enum TagTreatment : int {
    Delete = 0,
    ResetBirthDate = 1,
    SetCurrentDate = 2,
    Replace = 3,
    ReplacePatientId = 4,
};

struct TagRule {
    DcmTagKey tag;
    OFString value;
    TagTreatment treatment = Replace;
    std::string displayName;
};

// What a run chooses of the rule table: the groups of attributes it treats
// besides the patient's own, and the values it writes.
struct TagRuleChoices {
    bool accessionNumber = false;
    bool comments = false;
    bool physicians = false;
    bool institution = false;
    bool birthDate = false;
    bool dates = false;
    std::string newPatientId;
    std::string newPatientName;
    std::string physiciansName;
    std::string institutionName;
};

// Builds the rules of one run; the replacement values are copied, so later
// changes of the choices do not reach the rules.
std::vector<TagRule> makeTagRules(const TagRuleChoices& choices);
