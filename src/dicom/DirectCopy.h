// Writing a file's output from the file's own bytes. Where DCMTK's saveFile
// would write most top-level elements of a file back exactly as the file
// holds them, only the others are parsed (the elements a run reads or
// changes, and those DCMTK would encode anew); the output is the file's
// bytes with those elements, and the meta header, as DCMTK writes them.
// DCMTK parses, changes and encodes what it must; the rest is copied.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform.h"
#include "StructureScan.h"

// What a direct output is made of besides the parsed elements.
struct DirectSource {
    // The file's first bytes: all of a small file; of a larger one, at least
    // its meta header and everything before its first large value.
    std::string head;
    std::uint64_t size = 0;  // of the file
    // The source's opening, which outlives the output: the rest of a larger
    // file is copied from it.
    int descriptor = -1;
    std::vector<StoredElement> stored;
    // Of the elements copied, all within the head.
    std::vector<StoredEdit> edits;
    // Whether each stored element was parsed, to be written by DCMTK.
    std::vector<bool> parsed;
    std::uint64_t parsedBytes = 0;  // of the file, that DCMTK parsed

    // What it holds in memory until its output is written, roughly.
    std::uint64_t footprint() const { return head.size() + parsedBytes; }
};

// Appends to `out` the bytes of a stored element that starts at `offset` in
// the file, `bytes`, with its `count` edits made.
void appendEdited(std::string_view bytes, std::uint64_t offset, const StoredEdit* edits,
                  std::size_t count, std::string& out);

// Loads into `fileFormat` the meta header of the file and, of its top level,
// the elements named in `wanted` (sorted) and those DCMTK would not write
// back as they stand, and fills `direct`. `bytes` is the whole file when
// it was read, else empty; `scan` the file's. False when the file cannot be
// written that way, `fileFormat` then cleared.
bool loadForDirectCopy(const obscurion::platform::SourceFile& source, std::string& bytes,
                       const StructureScan& scan, const std::vector<DcmTagKey>& wanted,
                       DcmFileFormat& fileFormat, DirectSource& direct);

// Writes into `file` the bytes saveFile would write of the whole file, with
// the parsed elements as `fileFormat` holds them now; `buffer` serves as the
// file's buffer, and long runs of the file beyond its head are copied in
// the kernel from the source's opening (or, without one, from `sourceName`).
// All of it is flushed and checked before the
// answer.
OFCondition writeDirectCopy(DcmFileFormat& fileFormat, const DirectSource& direct,
                            const std::string& sourceName, std::FILE* file,
                            std::vector<char>& buffer);
