/*
 * Tells which values of DICOM items and elements are the standard's own vocabulary. An item is
 * judged by its scheme: holdsStandardCode() finds the designator among its elements and passes it
 * to isStandardCodingScheme(). isStandardCodeValue() judges a code by its form alone, not by a
 * list of codes, while holdsStandardTerm() looks the terms of a report's tree up in fixed lists.
 * Nothing is kept between calls.
 */
#include "CodedConcepts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/ofstd/ofstring.h>

#include <algorithm>
#include <iterator>

#include "ValueText.h"

namespace deid {

bool isStandardCodingScheme(std::string_view designator) {
    // Values are padded to an even length, so DCM is stored with a blank after it.
    designator = withoutPadding(designator);
    for (std::string_view known : {"DCM", "SCT", "SRT", "LN", "UCUM"}) {
        if (designator == known) return true;
    }
    return false;
}

bool isCodeAttribute(const DcmTagKey& tag) {
    return tag == DCM_CodeValue || tag == DCM_LongCodeValue || tag == DCM_URNCodeValue ||
           tag == DCM_CodingSchemeDesignator || tag == DCM_CodingSchemeVersion ||
           tag == DCM_CodeMeaning;
}

bool isStandardCodeValue(std::string_view designator, std::string_view value) {
    // The designator must be one that isStandardCodingScheme() takes: whatever is not named below
    // is judged as UCUM.
    designator = withoutPadding(designator);
    value = withoutPadding(value);
    // An empty value names nothing, so it passes in each scheme.
    if (value.empty()) return true;
    auto digits = [](std::string_view text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto upperOrDigits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        });
    };
    if (designator == "SCT") return digits(value);
    // SNOMED's older codes: a letter, a dash and the rest ("T-D0050").
    if (designator == "SRT" || designator == "DCM") {
        return digits(value) || (value.size() >= 3 && value[0] >= 'A' && value[0] <= 'Z' &&
                                 value[1] == '-' && upperOrDigits(value.substr(2)));
    }
    if (designator == "LN") {
        // The first dash must stand just before the last character: in "8480-6" it is at 4 and the
        // size is 6. "84-80-6" has it at 2 with a size of 7 and is refused.
        const std::size_t dash = value.find('-');
        return dash != std::string_view::npos && digits(value.substr(0, dash)) &&
               value.size() == dash + 2 && digits(value.substr(dash + 1));
    }
    // UCUM: a unit, without blanks.
    return value.find(' ') == std::string_view::npos;
}

bool holdsStandardCode(DcmItem& item) {
    // Asked of every item the search walks, the top-level data set too: the
    // elements are in the order of their tags, so the look stops at the
    // first past the designator, which stands among the first few.
    DcmElement* found = nullptr;
    for (DcmObject* object = item.nextInContainer(nullptr); object;
         object = item.nextInContainer(object)) {
        const DcmTagKey tag = object->getTag().getXTag();
        // Taken before the test that ends the loop, as the designator itself ends it.
        if (tag == DCM_CodingSchemeDesignator) found = static_cast<DcmElement*>(object);
        if (!(tag < DCM_CodingSchemeDesignator)) break;
    }
    OFString designator;
    // No designator, or one that cannot be read, means no standard code.
    if (!found || found->getOFString(designator, 0).bad()) return false;
    return isStandardCodingScheme(std::string_view(designator.c_str(), designator.length()));
}

bool holdsStandardTerm(DcmElement& element) {
    static constexpr std::string_view valueTypes[] = {
        "TEXT",      "NUM",   "CODE",     "DATETIME", "DATE",     "TIME",   "UIDREF", "PNAME",
        "COMPOSITE", "IMAGE", "WAVEFORM", "SCOORD",   "SCOORD3D", "TCOORD", "TABLE",  "CONTAINER"};
    static constexpr std::string_view relationships[] = {
        "CONTAINS",      "HAS PROPERTIES", "HAS OBS CONTEXT", "HAS ACQ CONTEXT",
        "INFERRED FROM", "SELECTED FROM",  "HAS CONCEPT MOD"};
    static constexpr std::string_view continuities[] = {"SEPARATE", "CONTINUOUS"};
    const DcmTagKey tag = element.getTag().getXTag();
    const std::string_view* first = nullptr;
    const std::string_view* last = nullptr;
    if (tag == DCM_ValueType) {
        first = std::begin(valueTypes);
        last = std::end(valueTypes);
    } else if (tag == DCM_RelationshipType) {
        first = std::begin(relationships);
        last = std::end(relationships);
    } else if (tag == DCM_ContinuityOfContent) {
        first = std::begin(continuities);
        last = std::end(continuities);
    } else {
        return false;
    }
    OFString value;
    // All values are read as one text joined by backslashes, so a second value beside a known term
    // makes the whole no match.
    if (element.getOFStringArray(value).bad()) return false;
    const std::string_view text = withoutPadding(std::string_view(value.c_str(), value.length()));
    return std::find(first, last, text) != last;
}

}  // namespace deid
