// What DCMTK's data dictionary says of a tag, and which VR a two-letter name
// stands for, asked once per thread: the dictionary takes a lock that all
// threads share for each question, and DcmVR searches its table for a name.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

// The tag with the VR the dictionary gives it (EVR_UNKNOWN when it knows
// none). The reference holds until the thread's next question.
const DcmTag& dictionaryTag(const DcmTagKey& key);
// Whether the dictionary knows the tag.
bool isKnownTag(const DcmTagKey& key);
// The dictionary's name of the tag, e.g. "PatientID", or DCMTK's name for
// an unknown one. The text holds until the thread's next question.
const char* tagKeyword(const DcmTagKey& key);
// The VR that the two characters at `name` stand for, as DcmVR reads them.
DcmEVR vrNamed(const char* name);
// Whether DCMTK writes the VR that the two characters at `name` stand for
// under that very name.
bool namesVrAsDcmtk(const char* name);
