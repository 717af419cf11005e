#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <chrono>

#include "AnonymizationJob.h"
#include "Conditions.h"

namespace {

std::string named(const char* format, const TagRule& rule) {
    return formatText(format, rule.displayName.c_str());
}

std::string toStd(const OFString& text) { return std::string(text.c_str(), text.length()); }

// Reads the first value of a top-level date attribute; fails when it is
// missing, holds no value, or holds only spaces.
bool readDate(DcmItem* dataset, const TagRule& rule, OFString& value) {
    return dataset->findAndGetOFString(rule.tag, value, 0, OFFalse).good() && !value.empty();
}

}  // namespace

OFCondition AnonymizationJob::replaceValue(DcmItem* dataset, TagRule rule) {
    if (!dataset) return failed("No dataset loaded yet!");
    DcmElement* element = nullptr;
    if (dataset->findAndGetElement(rule.tag, element, OFFalse).bad() || !element) {
        return failed(named("Can't find tag '%s'.", rule));
    }
    if (element->putString(rule.value.c_str(), static_cast<Uint32>(rule.value.length())).bad()) {
        return failed(named("Can't find tag '%s'.", rule));
    }
    return succeeded(named("Tag '%s' anonymized.", rule));
}

OFCondition AnonymizationJob::replacePatientId(DcmItem* dataset, TagRule rule,
                                               int incrementPatientId) {
    if (!dataset) return failed("No dataset loaded yet!");
    if (!incrementPatientId) return replaceValue(dataset, rule);

    OFString oldIdValue;
    if (dataset->findAndGetOFString(DCM_PatientID, oldIdValue, 0, OFFalse).bad()) {
        return failed(named("Can't find tag '%s'.", rule));
    }
    const std::string oldId = toStd(oldIdValue);
    std::string newId;
    if (patientIdMap_.empty()) {
        newId = toStd(rule.value);
    } else if (auto known = patientIdMap_.findPatientId(oldId)) {
        newId = *known;
    } else {
        newId = PatientIdMap::nextPatientId(patientIdMap_.entries().back().newId);
    }
    rule.value = OFString(newId.data(), newId.size());
    const OFCondition result = replaceValue(dataset, rule);
    patientIdMap_.rememberPatientId(oldId, newId);
    return result;
}

OFCondition AnonymizationJob::resetBirthDate(DcmItem* dataset, TagRule rule) {
    OFString value;
    if (!readDate(dataset, rule, value)) return failed(named("Can't find tag '%s'.", rule));
    // A value too short to be a date has no month and day to reset.
    if (value.length() < 8) return failed(named("Can't modify tag '%s'.", rule));
    value.replace(4, 4, "0101");
    if (dataset->putAndInsertString(DcmTag(rule.tag), value.c_str(), OFTrue).bad()) {
        return failed(named("Can't modify tag '%s'.", rule));
    }
    return succeeded(named("Tag '%s' reset to January, 1st", rule));
}

OFCondition AnonymizationJob::setCurrentDate(DcmItem* dataset, TagRule rule) {
    OFString value;
    if (!readDate(dataset, rule, value)) return failed(named("Can't find tag '%s'.", rule));
    // The system clock counts UTC, so its calendar day is the UTC date.
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(clock_())};
    const std::string date =
        formatText("%04i%02i%02i", static_cast<int>(today.year()),
                   static_cast<int>(static_cast<unsigned>(today.month())),
                   static_cast<int>(static_cast<unsigned>(today.day())));
    if (dataset->putAndInsertString(DcmTag(rule.tag), date.c_str(), OFTrue).bad()) {
        return failed(named("Can't modify tag '%s'.", rule));
    }
    return succeeded(formatText("Tag '%s' reset to %s", rule.displayName.c_str(), date.c_str()));
}

OFCondition AnonymizationJob::deleteTag(DcmItem* dataset, TagRule rule) {
    DcmElement* removed = dataset->remove(rule.tag);
    if (!removed) return failed("Can't delete tag");
    delete removed;
    return succeeded("Tag deleted");
}
