#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <chrono>
#include <string_view>

#include "AnonymizationJob.h"
#include "Conditions.h"

namespace {

// The message `format` with its one "%s" replaced by the rule's display name.
// Spliced rather than printed: a run formats some thirty of these per file.
std::string named(std::string_view format, const TagRule& rule) {
    const std::size_t at = format.find("%s");
    std::string text;
    text.reserve(format.size() + rule.displayName.size());
    text.append(format.substr(0, at)).append(rule.displayName).append(format.substr(at + 2));
    return text;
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
        formatText("%04i%02u%02u", static_cast<int>(today.year()),
                   static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
    if (dataset->putAndInsertString(DcmTag(rule.tag), date.c_str(), OFTrue).bad()) {
        return failed(named("Can't modify tag '%s'.", rule));
    }
    return succeeded(named("Tag '%s' reset to ", rule) + date);
}

OFCondition AnonymizationJob::deleteTag(DcmItem* dataset, TagRule rule) {
    DcmElement* removed = dataset->remove(rule.tag);
    if (!removed) return failed("Can't delete tag");
    delete removed;
    return succeeded("Tag deleted");
}
