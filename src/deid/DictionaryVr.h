// Reading an element as its data dictionary VR reads it, whatever VR the
// file stored it with. Converters write attributes as UN in explicit VR
// files, and some with a plainly wrong VR; DCMTK then reads and writes the
// value by the stored VR (a UN value as hexadecimal numbers, one a byte), so
// neither a rule nor the profile may treat such a value as it stands.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <memory>

#include "StructureScan.h"

namespace deid {

// Whether an element is stored with the VR the data dictionary gives its tag
// (or one of those an internal dictionary VR such as "xs" stands for); true
// when the dictionary gives none.
bool hasDictionaryVR(const DcmElement& element);

// The byte order of the file the data set came from: the order in which the
// value bytes of an element stored with a foreign VR stand in the file.
E_ByteOrder fileByteOrder(DcmItem* dataset);

// A new element of the dictionary VR holding the value of `element`, read
// from its value bytes as they stand in the file (`order`); a sequence from
// the bytes of a UN value, which hold it in implicit VR little endian, when
// `sequences` admits them. Null when the bytes cannot be read so, or
// `element` has none (a sequence).
std::unique_ptr<DcmElement> readAsDictionaryVR(DcmElement& element, E_ByteOrder order,
                                               ValueDataSets* sequences = nullptr);

}  // namespace deid
