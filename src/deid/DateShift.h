// Dates moved back in time rather than removed, so that the intervals
// between them survive de-identification: every date and date-time of a
// patient goes back by the same whole number of days, drawn from the run's
// key and the patient's original Patient ID. The same patient moves by the
// same days in every file and every run with the same key; without the key
// nobody can tell by how many. Times stay as they are (a whole number of
// days leaves them right), and so does whatever else the profile does.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class DcmElement;

// The fewest and the most days a patient's dates go back: one to ten years.
inline constexpr int MinDateShiftDays = 365;
inline constexpr int MaxDateShiftDays = 3652;

// What the patient's digest is taken for when it gives the days.
inline constexpr std::string_view DateShiftDomain = "obscurion/date-shift/1";

// The days the dates of the patient with `patientId` (of `issuer`, when the
// file names one) go back, from the patient's digest under `key` (see
// KeyedPatientId.h); within [MinDateShiftDays, MaxDateShiftDays].
int dateShiftDays(const std::vector<unsigned char>& key, std::string_view patientId,
                  std::string_view issuer = {});

// The DA or DT value moved back by `days`, each of its values: a date of a
// year or of a year and month stays as precise as it was (moved from its
// first day), and a date-time keeps its time, fraction and UTC offset. An
// empty value stays empty. nullopt for a value that is not a date of its VR,
// or one whose year would leave 0000-9999.
std::optional<std::string> shiftDateValue(std::string_view value, DcmEVR vr, int days);

// How the profile treats dates and times when it keeps their intervals.
struct DateShifting {
    int days = 0;
    // What the top-level dates held before the run's rules set them (each
    // as the source stores it, all its values), by tag.
    std::map<DcmTagKey, std::string> originals;
};

// Whether the data dictionary gives the tag a date, date-time, time or age.
bool holdsDateOrTime(const DcmTagKey& tag);

// Treats one element of the profile's walk, read with its dictionary VR:
// a date or date-time takes its value moved back (at the top level, its
// original's when the rules set it), a time or an age stays as it is. Answers false,
// leaving the element alone, for any other element and for a value that
// cannot be moved; the profile's action applies to it then.
bool keepShifted(DcmElement& element, const DateShifting& shifting, bool topLevel);

// Marks the data set as holding modified dates: Longitudinal Temporal
// Information Modified "MODIFIED", and the option's code as a further item
// of the De-identification Method Code Sequence.
void markDatesShifted(DcmItem& dataset);
