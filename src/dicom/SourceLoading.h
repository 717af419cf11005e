// Loading a source file into DCMTK's file format, once its structure has
// been found within limits.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <optional>
#include <vector>

#include "DirectCopy.h"

#include "Platform.h"
#include "StructureScan.h"

// Loads the file as DCMTK's loadFile does, but through the one opening of
// the source, and only once the structure scan has found it within limits;
// `scanned` receives the scan when the file was scanned. A small file that
// the scan finds whole is parsed from memory. With `directTags` (sorted),
// a file whose output can be written from its own bytes has only those
// elements and the ones DCMTK must encode parsed, and `direct` receives
// the rest (see DirectCopy.h).
OFCondition loadSource(const obscurion::platform::SourceFile& source, DcmFileFormat& fileFormat,
                       std::optional<StructureScan>& scanned,
                       const std::vector<DcmTagKey>* directTags = nullptr,
                       std::optional<DirectSource>* direct = nullptr);
