// Coded concepts: the items that name a concept by code (Code Value, Coding
// Scheme Designator, Code Meaning and their kin). A code of one of the
// standard's own coding schemes is vocabulary, the same in every file of
// every patient: it says nothing about anybody, and an SR or a template
// without it cannot be read. A code of any other scheme may be a local one
// (a staff member's code, a site's own terms) and is treated like any other
// value.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <string_view>

namespace deid {

// DCM, SCT, SRT, LN and UCUM, as a Coding Scheme Designator holds them
// (padding ignored, case kept: designators are case sensitive).
bool isStandardCodingScheme(std::string_view designator);

// The attributes of an item that make up its coded concept.
bool isCodeAttribute(const DcmTagKey& tag);

// Whether a Code Value has the form of the standard scheme's codes (SCT:
// digits; SRT and DCM: digits or a letter, a dash and letters and digits;
// LN: digits, a dash and a check digit; UCUM: a unit without blanks). One
// that has not, an ID say, is no vocabulary.
bool isStandardCodeValue(std::string_view designator, std::string_view value);

// Whether the item's coded concept is of a standard scheme; its scheme's
// attributes are then vocabulary, and its Code Value while it has the
// scheme's form. Its Code Meaning is searched as any text (the leak check
// finds there only what stands for the source).
bool holdsStandardCode(DcmItem& item);

// Whether the element holds one of the terms that the standard fixes for it
// and that make up a structured report's tree: its value type (TEXT, PNAME
// ...), relationship (CONTAINS ...) or continuity. Such a term is
// vocabulary too: "TEXT" says nothing of a person named "Enter Text", and a
// mask would make it a term no reader knows.
bool holdsStandardTerm(DcmElement& element);

}  // namespace deid
