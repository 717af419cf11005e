// How the structure scan reads the start of a file as DCMTK's loadFile does:
// the guess of an encoding from the first bytes, the meta header's group
// length, and the transfer syntax its value names.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ScanBudget.h"
#include "ScanInput.h"

namespace obscurion::scan {

// DCMTK's guess of the encoding from the first tag and VR of a stream, from
// the six bytes at `head`.
E_TransferSyntax guessXfer(const Uint8* head);

// DCMTK reads an element into the meta header while its group reads
// 0002 in either byte order.
inline bool isMetaGroup(const Uint8* head) {
    return (head[0] == 0x02 && head[1] == 0x00) || (head[0] == 0x00 && head[1] == 0x02);
}

// The transfer syntax a meta header value names, as DCMTK reads a UID;
// EXS_Unknown when DCMTK knows none by it.
E_TransferSyntax namedXfer(const std::string& value);

// The meta header's group length, read from where `in` stands as DCMTK
// reads it: the first value of a UL, or 0 when it has none. Nothing when
// DCMTK fails on it (or the budget is passed).
std::optional<std::uint64_t> groupLength(Input& in, const Encoding& encoding, Budget& budget);

// Whether DCMTK reads a data set alike in both transfer syntaxes.
bool sameReading(E_TransferSyntax a, E_TransferSyntax b);

}  // namespace obscurion::scan
