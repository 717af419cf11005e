#include "CodedConcepts.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/ofstd/ofstring.h>

namespace deid {

bool isStandardCodingScheme(std::string_view designator) {
    while (!designator.empty() && (designator.back() == ' ' || designator.back() == '\0')) {
        designator.remove_suffix(1);
    }
    while (!designator.empty() && designator.front() == ' ') designator.remove_prefix(1);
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
    if (item.findAndGetOFString(DCM_CodingSchemeDesignator, designator).bad()) return false;
    return isStandardCodingScheme(std::string_view(designator.c_str(), designator.length()));
}

}  // namespace deid
