// Encoding a file format into the bytes DCMTK's saveFile writes with its
// defaults: by saveFile itself, or streamed into an open file with trailing
// raw pixel data copied from the source in the kernel.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdio>
#include <string>
#include <vector>

class DcmOutputFileStream;
class DcmOutputStream;
struct StructureScan;

// Gives the file the preamble of a new file, 128 zero bytes: DCMTK writes
// again the one a file was read with, which may hold any text.
void clearPreamble(DcmFileFormat& fileFormat);

// Whether DCMTK's saveFile would make up a Media Storage SOP Instance UID
// for the file, another at each save: its data set holds no SOP Instance
// UID that DCMTK finds (at any depth).
bool metaInstanceUidInvented(DcmFileFormat& fileFormat);

// Writes what DCMTK's saveFile writes of the file, with its defaults,
// through `stream`, and flushes the stream. Where saveFile would make up a
// Media Storage SOP Instance UID, the one the meta header holds is kept
// (here and in encodeWithSaveFile); the rest is as saveFile makes it.
OFCondition encodeAsSaveFile(DcmFileFormat& fileFormat, DcmOutputStream& stream);

// Writes the file with DCMTK's own saveFile under `path`.
OFCondition encodeWithSaveFile(DcmFileFormat& fileFormat, const std::string& path);

// Writes the same bytes as saveFile with its defaults into `file`, through
// `stream`, DCMTK's stream over it (made before anything is written), with
// `buffer` as the file's buffer; pixel data stored at the end of `source`
// (whose structure scan, when given, is the file's as it is) is copied in
// the kernel rather than through memory. All of it is flushed and checked
// before the answer. With `encoded` given, the file's bytes but such pixel
// data are encoded there first and written from there, so that they can be
// read again without the file; `encoded` is left empty where they would
// take more than `encodedLimit` bytes of memory (they are streamed then).
OFCondition encodeStreaming(DcmFileFormat& fileFormat, std::FILE* file, DcmOutputFileStream& stream,
                            std::vector<char>& buffer, const std::string& source,
                            const StructureScan* sourceScan, std::string* encoded = nullptr,
                            std::size_t encodedLimit = 0);
