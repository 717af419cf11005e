/*
 * Decides by exact comparison with fixed word lists whether a value is shared vocabulary, which
 * the leak search then skips. For codes the answer takes two calls: holdsStandardCode judges the
 * item by its scheme, and isCodeAttribute picks the elements that this judgement covers.
 * holdsStandardTerm needs no such pairing, as it judges an element by its own tag and value.
 */
#include "CodedConcepts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/ofstd/ofstring.h>

#include <algorithm>
#include <iterator>

#include "ValueText.h"

namespace deid {

bool isStandardCodingScheme(std::string_view designator) {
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

bool holdsStandardCode(DcmItem& item) {
    OFString designator;
    // Looks in this item alone, not in the items nested below it. Without a designator the scheme
    // is unknown, so the codes count as ordinary values.
    if (item.findAndGetOFString(DCM_CodingSchemeDesignator, designator).bad()) return false;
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
    // Reads all values joined by backslashes, so that the whole content must be one term: "TEXT"
    // matches, while "TEXT\NUM" or a name typed into the attribute does not and stays open to the
    // search.
    if (element.getOFStringArray(value).bad()) return false;
    const std::string_view text = withoutPadding(std::string_view(value.c_str(), value.length()));
    return std::find(first, last, text) != last;
}

}  // namespace deid
