// The treatments of the rule table, one operation each, on the top level of
// a data set. Each reads a value as its dictionary VR reads it (whatever VR
// the file stored it with) and answers a condition whose text is the rule's
// report, e.g. "Tag 'Patients Name' anonymized." or "Can't find tag '%s'.".
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/ofstd/ofcond.h>

#include <chrono>
#include <string>
#include <vector>

#include "PatientIdMap.h"
#include "TagRule.h"

namespace deid {

// The first value of a top-level attribute (without leading and trailing
// spaces), read as its dictionary VR reads it whatever VR it was stored with;
// fails when it is missing or holds no value.
OFCondition readFirstValue(DcmItem* dataset, const DcmTagKey& tag, OFString& value);
// Every value of every top-level element of the tag (should one be there
// twice), each as the file stores it, padding and all, read as text as its
// dictionary VR reads it whatever VR it was stored with (UN, OB ...).
std::vector<std::string> readAllValues(DcmItem* dataset, const DcmTagKey& tag);

// Writes the rule's value in place of the attribute's.
OFCondition replaceValue(DcmItem* dataset, const TagRule& rule);
// With `incrementPatientId`, gives each patient of `patients` (old Patient
// ID) a number of its own, counting on from the rule's value; otherwise the
// same as replaceValue.
OFCondition replacePatientId(DcmItem* dataset, TagRule rule, bool incrementPatientId,
                             PatientIdMap& patients);
// Sets month and day of the date to January 1st.
OFCondition resetBirthDate(DcmItem* dataset, const TagRule& rule);
// Sets the date to the calendar day (UTC) of `now`.
OFCondition setCurrentDate(DcmItem* dataset, const TagRule& rule,
                           std::chrono::system_clock::time_point now);
OFCondition deleteTag(DcmItem* dataset, const TagRule& rule);

}  // namespace deid
