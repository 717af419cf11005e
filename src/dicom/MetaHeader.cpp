#include "MetaHeader.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrui.h>

#include <cstring>

#include "TagDictionary.h"

namespace obscurion::scan {

// An explicit VR when the bytes after the tag name a standard one; big
// endian when only that reading gives a tag the dictionary knows, or when
// both do (group lengths) and only that one gives a group below 0100.
E_TransferSyntax guessXfer(const Uint8* head) {
    const Uint16 littleGroup = get16(head, false);
    const Uint16 bigGroup = get16(head, true);
    const bool littleKnown = isKnownTag(DcmTagKey(littleGroup, get16(head + 2, false)));
    const bool bigKnown = isKnownTag(DcmTagKey(bigGroup, get16(head + 2, true)));
    const char name[3] = {static_cast<char>(head[4]), static_cast<char>(head[5]), '\0'};
    const bool bigEndian = bigKnown && (!littleKnown || (littleGroup > 0xFF && bigGroup <= 0xFF));
    if (DcmVR(name).isStandard())
        return bigEndian ? EXS_BigEndianExplicit : EXS_LittleEndianExplicit;
    return bigEndian ? EXS_BigEndianImplicit : EXS_LittleEndianImplicit;
}

// Up to the first NUL, with the blanks DCMTK removes removed by DCMTK.
E_TransferSyntax namedXfer(const std::string& value) {
    DcmUniqueIdentifier uid(DCM_TransferSyntaxUID);
    char* normalized = nullptr;
    if (uid.putString(value.c_str()).bad() || uid.getString(normalized).bad() || !normalized)
        return EXS_Unknown;
    return DcmXfer(normalized).getXfer();
}

std::optional<std::uint64_t> groupLength(Input& in, const Encoding& encoding, Budget& budget) {
    Uint8 header[8];
    if (!in.read(header, sizeof header) || !budget.addElement()) return std::nullopt;
    if (encoding.explicitVR && std::memcmp(header + 4, "UL", 2) != 0) return std::nullopt;
    const Uint32 length = encoding.explicitVR ? get16(header + 6, encoding.bigEndian)
                                              : get32(header + 4, encoding.bigEndian);
    if (length == 0) return 0;
    Uint8 value[4];
    if (length < 4 || length == UndefinedLength || !in.read(value, 4) || !in.skip(length - 4))
        return std::nullopt;
    return get32(value, encoding.bigEndian);
}

bool sameReading(E_TransferSyntax a, E_TransferSyntax b) {
    return encodingOf(a) == encodingOf(b) &&
           DcmXfer(a).getStreamCompression() == DcmXfer(b).getStreamCompression();
}

}  // namespace obscurion::scan
