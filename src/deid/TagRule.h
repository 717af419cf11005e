// The tag rule table: which top-level attributes a run treats, how, and with
// which replacement value, in the order they are applied.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofstring.h>

#include <string>
#include <vector>

struct JobParameters;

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

// Builds the rules of one run from its parameters; the replacement values are
// copied, so later changes of the parameters do not reach the rules.
std::vector<TagRule> makeTagRules(const JobParameters& parameters);
