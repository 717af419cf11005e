#include "DictionaryVr.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <string>

#include "TagDictionary.h"

namespace deid {

bool hasDictionaryVR(const DcmElement& element) {
    const DcmVR dictionary(dictionaryTag(DcmTagKey(element.getGTag(), element.getETag())).getEVR());
    if (dictionary.getEVR() == EVR_UNKNOWN || dictionary.getEVR() == EVR_UN) return true;
    DcmEVR stored = const_cast<DcmElement&>(element).ident();
    // DCMTK's classes of pixel and overlay data answer a VR of their own;
    // the one they were stored with is their tag's.
    if (stored == EVR_PixelData || stored == EVR_OverlayData) stored = element.getTag().getEVR();
    return DcmVR(stored).isEquivalent(dictionary);
}

E_ByteOrder fileByteOrder(DcmItem* dataset) {
    if (auto* fromFile = dynamic_cast<DcmDataset*>(dataset)) {
        const E_ByteOrder order = DcmXfer(fromFile->getOriginalXfer()).getByteOrder();
        if (order != EBO_unknown) return order;
    }
    return EBO_LittleEndian;
}

std::unique_ptr<DcmElement> readAsDictionaryVR(DcmElement& element, E_ByteOrder order,
                                               ValueDataSets* sequences) {
    if (!element.isLeaf()) return nullptr;
    const DcmTagKey tag(element.getGTag(), element.getETag());
    const bool sequence = dictionaryTag(tag).getEVR() == EVR_SQ;
    if (sequence && !sequences) return nullptr;
    // A sequence stored as UN is encoded in implicit VR little endian, in
    // files of either byte order.
    if (sequence) order = EBO_LittleEndian;
    const Uint32 length = element.getLength();
    // The element as an implicit VR file would hold it, tag and length
    // first: DCMTK reads it with the VR its dictionary gives the tag, and
    // parses a sequence item by item.
    std::string bytes(8 + std::size_t{length}, '\0');
    if (length > 0 && element.getPartialValue(bytes.data() + 8, 0, length, nullptr, order).bad()) {
        return nullptr;
    }
    const bool big = order == EBO_BigEndian;
    auto put = [&](std::size_t at, Uint32 value, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (big ? size - 1 - i : i);
            bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
        }
    };
    put(0, tag.getGroup(), 2);
    put(2, tag.getElement(), 2);
    put(4, length, 4);

    // DCMTK parses nested items by recursion, and keeps them all: crafted
    // bytes must not take the stack or the memory.
    if (sequence && !sequences->admit(bytes, EXS_LittleEndianImplicit)) return nullptr;
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    stream.setEos();
    DcmDataset read;
    read.transferInit();
    const OFCondition parsed =
        read.read(stream, big ? EXS_BigEndianImplicit : EXS_LittleEndianImplicit);
    read.transferEnd();
    if (parsed.bad() || read.card() != 1) return nullptr;
    std::unique_ptr<DcmElement> result(read.remove(0UL));
    if (!result || result->getTag().getXTag() != tag || (result->ident() == EVR_SQ) != sequence) {
        return nullptr;
    }
    return result;
}

}  // namespace deid
