#include "TagOperations.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "Conditions.h"
#include "DictionaryVr.h"
#include "TagDictionary.h"

namespace {

using deid::fileByteOrder;
using deid::hasDictionaryVR;
using deid::readAsDictionaryVR;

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

// Reads a top-level element as its dictionary VR reads it: the first value
// normalized (without leading and trailing spaces), or with `whole` every
// value as it stands. An element stored with another VR is read from its
// value bytes as they stand in the file, so that a Patient ID reads the same
// whether a file stores it as LO or as UN (or US ...), and one patient keeps
// one new ID. Fails when it holds no value bytes (a sequence).
OFCondition readElement(DcmItem* dataset, DcmElement& element, OFString& value, bool whole) {
    auto read = [&](DcmElement& e) {
        return whole ? e.getOFStringArray(value, OFFalse) : e.getOFString(value, 0, OFTrue);
    };
    if (hasDictionaryVR(element)) return read(element);
    if (!element.isLeaf()) return EC_IllegalCall;
    const std::unique_ptr<DcmElement> asDictionary =
        readAsDictionaryVR(element, fileByteOrder(dataset));
    if (!asDictionary) return EC_IllegalCall;
    return read(*asDictionary);
}

// The top-level element of the tag, or null. The elements stand in the order
// of their tags: the look stops at the first past it. The rules' attributes
// stand among the first of a data set, where DCMTK's search, which stacks
// every element it passes, costs more than the rest of a rule.
DcmElement* topLevelElement(DcmItem* dataset, const DcmTagKey& tag) {
    for (DcmObject* object = dataset->nextInContainer(nullptr); object;
         object = dataset->nextInContainer(object)) {
        const DcmTagKey& at = object->getTag();
        if (at == tag) return static_cast<DcmElement*>(object);
        if (tag < at) break;
    }
    return nullptr;
}

// The first value of a top-level attribute, as readElement reads it; fails
// when the attribute is missing or holds no value.
OFCondition readValue(DcmItem* dataset, const DcmTagKey& tag, OFString& value) {
    DcmElement* element = topLevelElement(dataset, tag);
    if (!element) return EC_TagNotFound;
    return readElement(dataset, *element, value, false);
}

// Reads the first value of a top-level date attribute; fails when it is
// missing, holds no value, or holds only spaces.
bool readDate(DcmItem* dataset, const TagRule& rule, OFString& value) {
    return readValue(dataset, rule.tag, value).good() && !value.empty();
}

}  // namespace

namespace deid {

OFCondition readFirstValue(DcmItem* dataset, const DcmTagKey& tag, OFString& value) {
    if (!dataset) return EC_IllegalCall;
    return readValue(dataset, tag, value);
}

std::vector<std::string> readAllValues(DcmItem* dataset, const DcmTagKey& tag) {
    std::vector<std::string> values;
    if (!dataset) return values;
    DcmStack stack;
    while (dataset->search(tag, stack, ESM_afterStackTop, OFFalse).good()) {
        auto* element = dynamic_cast<DcmElement*>(stack.top());
        OFString whole;
        if (!element || readElement(dataset, *element, whole, true).bad()) continue;
        const std::string text = toStd(whole);
        for (std::size_t start = 0;;) {
            const std::size_t end = text.find('\\', start);
            values.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return values;
}

OFCondition replaceValue(DcmItem* dataset, const TagRule& rule) {
    if (!dataset) return failed("No dataset loaded yet!");
    DcmElement* element = topLevelElement(dataset, rule.tag);
    if (!element) return failed(named("Can't find tag '%s'.", rule));
    const Uint32 length = static_cast<Uint32>(rule.value.length());
    // In place when the element has its dictionary VR; otherwise a new element
    // of the dictionary VR takes its place, and none of its bytes remain.
    const OFCondition written =
        hasDictionaryVR(*element) ? element->putString(rule.value.c_str(), length)
                                  : dataset->putAndInsertString(dictionaryTag(rule.tag),
                                                                rule.value.c_str(), length, OFTrue);
    if (written.bad()) return failed(named("Can't find tag '%s'.", rule));
    return succeeded(named("Tag '%s' anonymized.", rule));
}

OFCondition replacePatientId(DcmItem* dataset, TagRule rule, bool incrementPatientId,
                             PatientIdMap& patients) {
    if (!dataset) return failed("No dataset loaded yet!");
    if (!incrementPatientId) return replaceValue(dataset, rule);

    OFString oldIdValue;
    if (readValue(dataset, DCM_PatientID, oldIdValue).bad()) {
        return failed(named("Can't find tag '%s'.", rule));
    }
    const std::string oldId = toStd(oldIdValue);
    std::string newId;
    if (patients.empty()) {
        newId = toStd(rule.value);
    } else if (auto known = patients.findPatientId(oldId)) {
        newId = *known;
    } else {
        newId = PatientIdMap::nextPatientId(patients.entries().back().newId);
    }
    rule.value = OFString(newId.data(), newId.size());
    const OFCondition result = replaceValue(dataset, rule);
    patients.rememberPatientId(oldId, newId);
    return result;
}

OFCondition resetBirthDate(DcmItem* dataset, const TagRule& rule) {
    OFString value;
    if (!readDate(dataset, rule, value)) return failed(named("Can't find tag '%s'.", rule));
    // A value too short to be a date has no month and day to reset.
    if (value.length() < 8) return failed(named("Can't modify tag '%s'.", rule));
    value.replace(4, 4, "0101");
    if (dataset->putAndInsertString(dictionaryTag(rule.tag), value.c_str(), OFTrue).bad()) {
        return failed(named("Can't modify tag '%s'.", rule));
    }
    return succeeded(named("Tag '%s' reset to January, 1st", rule));
}

namespace {

// The day as YYYYMMDD, written digit by digit: each file's dates are set
// through here, and a format string costs more than the rest of the rule.
std::string dateText(const std::chrono::year_month_day& day) {
    const int year = static_cast<int>(day.year());
    if (year < 0 || year > 9999) {
        return formatText("%04i%02u%02u", year, static_cast<unsigned>(day.month()),
                          static_cast<unsigned>(day.day()));
    }
    const auto month = static_cast<unsigned>(day.month());
    const auto dayOfMonth = static_cast<unsigned>(day.day());
    const char text[] = {
        static_cast<char>('0' + year / 1000),     static_cast<char>('0' + year / 100 % 10),
        static_cast<char>('0' + year / 10 % 10),  static_cast<char>('0' + year % 10),
        static_cast<char>('0' + month / 10),      static_cast<char>('0' + month % 10),
        static_cast<char>('0' + dayOfMonth / 10), static_cast<char>('0' + dayOfMonth % 10)};
    return std::string(text, sizeof text);
}

}  // namespace

OFCondition setCurrentDate(DcmItem* dataset, const TagRule& rule,
                           std::chrono::system_clock::time_point now) {
    OFString value;
    if (!readDate(dataset, rule, value)) return failed(named("Can't find tag '%s'.", rule));
    // The system clock counts UTC, so its calendar day is the UTC date.
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(now)};
    const std::string date = dateText(today);
    if (dataset->putAndInsertString(dictionaryTag(rule.tag), date.c_str(), OFTrue).bad()) {
        return failed(named("Can't modify tag '%s'.", rule));
    }
    return succeeded(named("Tag '%s' reset to ", rule) + date);
}

OFCondition deleteTag(DcmItem* dataset, const TagRule& rule) {
    DcmElement* removed = dataset->remove(rule.tag);
    if (!removed) return failed("Can't delete tag");
    delete removed;
    return succeeded("Tag deleted");
}

}  // namespace deid
