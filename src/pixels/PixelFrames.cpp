/*
 * Holds the pixel data of a DICOM data set as plain sample values, gives frames as gray images,
 * blanks boxes in them and writes the result back in the transfer syntax it came in. open() reads
 * the layout and decodes; gray() and blank() then work on one buffer through the same offset and
 * bit arithmetic. Four routes share that state: native values, a copy decoded by DCMTK, JPEG 2000
 * decoded frame by frame, and lossy JPEG, whose codestreams are blanked block by block. A blank
 * reaches the data set only through commit().
 */
#include "PixelFrames.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcvrov.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "Conditions.h"
#include "Jpeg2000.h"
#include "JpegBlocks.h"

namespace pixels {

// Values are read and written as little-endian bytes in the element's own
// buffer, which DCMTK keeps in the machine's byte order.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::uint64_t MaxPixelBytes = std::uint64_t(1) << 30;

// The codecs are registered once for the whole process; the registrations
// are not thread-safe, the function-local static is.
void registerCodecs() {
    static const bool registered = [] {
        DcmRLEDecoderRegistration::registerCodecs();
        DcmRLEEncoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        return true;
    }();
    (void)registered;
}

bool isLossyJpeg(E_TransferSyntax xfer) {
    return xfer == EXS_JPEGProcess1 || xfer == EXS_JPEGProcess2_4;
}

bool decodable(E_TransferSyntax xfer) {
    return xfer == EXS_RLELossless || xfer == EXS_JPEGProcess14 || xfer == EXS_JPEGProcess14SV1 ||
           xfer == EXS_JPEGLSLossless || isLossyJpeg(xfer);
}

OFCondition cannotCheck(const std::string& what) {
    return failed("Pixel data " + what + " cannot be checked for text.");
}

// What the codecs read or may change; copied beside the pixel data so that
// decoding leaves the file's own data set untouched.
const DcmTagKey ImageAttributes[] = {
    DCM_SamplesPerPixel,
    DCM_PhotometricInterpretation,
    DCM_PlanarConfiguration,
    DCM_NumberOfFrames,
    DCM_Rows,
    DCM_Columns,
    DCM_BitsAllocated,
    DCM_BitsStored,
    DCM_HighBit,
    DCM_PixelRepresentation,
};

std::string textOf(DcmElement& element) {
    OFString text;
    element.getOFStringArray(text);
    return text.c_str();
}

Uint16 uint16Of(DcmItem& item, const DcmTagKey& tag, Uint16 fallback) {
    Uint16 value = 0;
    return item.findAndGetUint16(tag, value).good() ? value : fallback;
}

enum class Colour { Monochrome1, Monochrome2, Rgb, YbrFull, Palette };

// One of the three palette lookup tables.
struct Lut {
    unsigned entries = 0;
    long first = 0;
    int bits = 0;
    std::vector<Uint16> data;
    // Indexes below the first mapped value take the first entry and indexes past the end take the
    // last. With first = 10 and 256 entries, index 5 reads entry 0, index 12 reads entry 2 and
    // index 300 reads entry 255. An unread table answers 0.
    Uint16 at(long index) const {
        if (data.empty()) return 0;
        long i = index - first;
        if (i < 0) i = 0;
        if (i >= static_cast<long>(data.size())) i = static_cast<long>(data.size()) - 1;
        return data[static_cast<std::size_t>(i)];
    }
};

OFCondition readLut(DcmItem& item, const DcmTagKey& descriptorTag, const DcmTagKey& dataTag,
                    Lut& lut) {
    // The descriptor may be US or SS; its first mapped value is signed in the
    // latter, so it is read as 16-bit words and interpreted here.
    DcmElement* descriptor = nullptr;
    DcmElement* data = nullptr;
    if (item.findAndGetElement(descriptorTag, descriptor).bad() ||
        item.findAndGetElement(dataTag, data).bad() || descriptor->getVM() < 3)
        return cannotCheck("in PALETTE COLOR without its lookup tables");
    Uint16 entries = 0, first = 0, bits = 0;
    descriptor->getUint16(entries, 0);
    descriptor->getUint16(first, 1);
    descriptor->getUint16(bits, 2);
    // The count is a 16-bit word, which cannot hold 65536; zero stands for it.
    lut.entries = entries == 0 ? 65536u : entries;
    lut.first = descriptor->getVR() == EVR_SS ? static_cast<Sint16>(first) : first;
    lut.bits = bits == 8 ? 8 : 16;
    Uint16* words = nullptr;
    if (data->getUint16Array(words).bad() || words == nullptr)
        return cannotCheck("in PALETTE COLOR without its lookup tables");
    // Counted in 16-bit words. For 256 entries of 8 bits, 128 words mean two entries to a word and
    // the bytes are taken one by one; 256 words mean one entry to a word, whose high byte is
    // masked off. Fewer words than that fail, so on success the table holds exactly as many values
    // as the descriptor says.
    const std::size_t count = data->getLength() / 2;
    if (lut.bits == 8 && count * 2 >= lut.entries && count < lut.entries) {
        // Eight-bit entries packed two to a word.
        const auto* bytes = reinterpret_cast<const Uint8*>(words);
        lut.data.assign(bytes, bytes + lut.entries);
    } else if (count >= lut.entries) {
        lut.data.assign(words, words + lut.entries);
        if (lut.bits == 8)
            for (Uint16& v : lut.data) v &= 0xFF;
    } else {
        return cannotCheck("in PALETTE COLOR with lookup tables shorter than their descriptors");
    }
    return EC_Normal;
}

// The weights are thousandths that add up to 1000, so equal samples come back unchanged, and 500
// is added to round to nearest. Pure red of 255 gives (76,245 + 500) / 1000 = 76; white gives
// (255,000 + 500) / 1000 = 255.
int luminance(long r, long g, long b) {
    return static_cast<int>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

}  // namespace

struct PixelFrames::Impl {
    DcmDataset* dataset = nullptr;
    // Compressed pixel data: the decoded copy, beside the attributes the
    // codecs read, and the transfer syntax to encode it in again.
    std::unique_ptr<DcmDataset> decoded;
    std::unique_ptr<DcmDataset> attributesAtOpen;
    E_TransferSyntax xfer = EXS_LittleEndianExplicit;
    // Neither pointer owns its element. For native data `pixel` is the data set's element and
    // `original` stays null; for JPEG 2000 both are that element; for data decoded by DCMTK
    // `pixel` is the copy owned by `decoded` and `original` the data set's.
    DcmPixelData* pixel = nullptr;     // the element whose values are read
    DcmPixelData* original = nullptr;  // compressed: the file's own element
    std::vector<bool> touched;         // by frame: changed since open

    // The values: the element's own buffer until the first change, then a
    // copy of it, put back by commit().
    const Uint8* bytes = nullptr;
    std::size_t length = 0;
    std::vector<Uint8> work;
    // `changed` stays true once set, while `uncommitted` goes back to false when commit()
    // succeeds, so a second commit with nothing new does nothing.
    bool changed = false;
    bool uncommitted = false;

    std::size_t frames = 0;
    int rows = 0, columns = 0, samples = 1;
    int bitsAllocated = 8, bitsStored = 8, highBit = 7;
    bool isSigned = false, planar = false;
    Colour colour = Colour::Monochrome2;
    std::size_t sampleBytes = 1, frameBytes = 0;
    bool hasWindow = false;
    double windowCenter = 0, windowWidth = 0;
    Lut red, green, blue;
    std::vector<int> paletteLuminance;  // by stored index
    long blackIndex = 0;
    int paletteMax = 255;

    // How far the stored bits sit above bit 0. With 12 bits stored, a high bit of 11 gives 0 and a
    // high bit of 15 gives 4. readLayout() refuses a high bit that would make this negative, as a
    // negative shift is undefined in value() and encode().
    int shift() const { return highBit + 1 - bitsStored; }
    // 32 bits are a case of their own, here and in allocatedMask(), because shifting a 32-bit
    // value by 32 is undefined. 12 bits stored give 0xFFF.
    std::uint32_t mask() const {
        return bitsStored >= 32 ? 0xFFFFFFFFu : (std::uint32_t(1) << bitsStored) - 1;
    }
    std::uint32_t allocatedMask() const {
        return bitsAllocated >= 32 ? 0xFFFFFFFFu : (std::uint32_t(1) << bitsAllocated) - 1;
    }
    long long storedMin() const { return isSigned ? -(1ll << (bitsStored - 1)) : 0; }
    long long storedMax() const {
        return isSigned ? (1ll << (bitsStored - 1)) - 1 : (1ll << bitsStored) - 1;
    }

    // Byte position of one sample, by plane or interleaved. In a frame of 2 rows by 4 columns with
    // three samples, sample 1 of pixel 5 is element 1 * 8 + 5 = 13 by plane and 5 * 3 + 1 = 16
    // interleaved. Nothing is checked against its range here; callers do that.
    std::size_t offset(std::size_t frame, std::size_t pixel, int sample) const {
        const std::size_t plane = static_cast<std::size_t>(rows) * columns;
        const std::size_t index = planar ? sample * plane + pixel : pixel * samples + sample;
        return frame * frameBytes + index * sampleBytes;
    }
    std::uint32_t raw(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < sampleBytes; ++i) v |= std::uint32_t(bytes[at + i]) << (8 * i);
        return v;
    }
    // Writes to `work`, not through `bytes`, so makeWritable() must have run first, or
    // openJpeg2000() must have sized the buffer; on an empty `work` this would write out of
    // bounds.
    void putRaw(std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < sampleBytes; ++i) work[at + i] = Uint8(v >> (8 * i));
    }
    // The stored value: the stored bits below the high bit, sign extended
    // for signed data; whatever the other bits hold is not part of it.
    long long value(std::size_t at) const {
        // With 12 of 16 bits stored and high bit 11, raw 0xF123 gives 0x123 whatever the top four
        // bits say, and for signed data raw 0x0FFF has its bit 11 set and gives 4095 - 4096 = -1.
        const std::uint32_t v = (raw(at) >> shift()) & mask();
        if (isSigned && (v >> (bitsStored - 1)) & 1u)
            return static_cast<long long>(v) - (1ll << bitsStored);
        return v;
    }
    // The stored form of a value as DICOM expects it: unused low bits zero,
    // and the bits above the high bit zero for unsigned data and the sign
    // extension for signed data, as most readers take them.
    std::uint32_t encode(long long v) const {
        // The inverse of value(). With 12 of 16 bits stored, -1 becomes 0xFFFF at high bit 11 and
        // 0xFFF0 at high bit 15: two's complement supplies the sign extension and allocatedMask()
        // cuts it to the sample's size. clearUnusedBits() relies on encode(value()) differing from
        // the raw sample in the unused bits alone.
        return static_cast<std::uint32_t>(static_cast<unsigned long long>(v) << shift()) &
               allocatedMask();
    }
    void touch(std::size_t frame) {
        // Sized on the first change, one flag per frame at once, so an empty vector means that no
        // frame was changed. keepUntouchedFragments() gives up unless the size equals the frame
        // count. commit() does not clear the flags.
        if (touched.size() < frames) touched.resize(frames, false);
        if (frame < touched.size()) touched[frame] = true;
    }
    // Compressed frames left as they were keep their stored fragments; only
    // those of changed frames are the codec's new ones.
    void keepUntouchedFragments();
    void makeWritable() {
        // The first change copies the element's buffer, trailing padding included, and points
        // `bytes` at the copy, so that gray() and later blanks see the changed values while the
        // element keeps its own until commit(). Once `work` is filled the call does nothing; for
        // JPEG 2000 that is so from open() on.
        if (!work.empty() || length == 0) return;
        work.assign(bytes, bytes + length);
        bytes = work.data();
    }

    OFCondition readLayout(DcmItem& item);
    OFCondition takeValues();
    OFCondition encodeAgain();

    // JPEG 2000, which DCMTK has no codec for: each frame's codestream is
    // decoded here into the work buffer, and only changed frames are
    // encoded again.
    struct Jpeg2000Frame {
        // Counts items of the fragment sequence, where item 0 is the offset table, so fragments
        // start at 1. commitJpeg2000() replaces these entries together with the sequence they
        // index.
        unsigned long first = 0;  // its fragments in the file's sequence
        unsigned long count = 0;
        bool colourTransform = false;
    };
    bool jpeg2000 = false;
    std::vector<Jpeg2000Frame> jpeg2000Frames;
    OFCondition openJpeg2000();
    OFCondition commitJpeg2000();
    OFCondition putExtendedOffsets(const std::vector<Uint32>& frameSizes, bool onePerFrame);

    // Lossy JPEG is never encoded again: each blanked frame's own codestream
    // is blanked block by block at commit, and the decoded copy is blanked
    // over the same blocks, so that it shows what the file will.
    bool lossyJpeg = false;
    // Taken from the file's own Photometric Interpretation before decoding, because a codec may
    // turn the decoded copy into another colour space while the codestream stays as it was.
    enum class JpegSamples { Gray, YCbCr, Rgb } jpegSamples = JpegSamples::Gray;
    std::vector<std::vector<Box>> jpegBoxes;  // by frame: the boxes to blank
    std::vector<int> jpegGray;                // by frame: the gray fill
    std::vector<unsigned long> jpegStarts;    // each frame's first fragment, then the end
    DcmPixelSequence* jpegSequence() const;
    OFCondition jpegFrameStarts(DcmPixelSequence& sequence,
                                std::vector<unsigned long>& starts) const;
    std::vector<Uint8> jpegCodestream(std::size_t frame) const;
    Box noteJpegBlank(std::size_t frame, const Box& box);
    OFCondition commitJpeg();
};

// Called by open() on the file's data set, and for data decoded by DCMTK once more on the decoded
// copy. `lossyJpeg` and `jpeg2000` must be set before, since they widen the colour spaces
// accepted. Absent attributes fall back: samples per pixel to 1, Bits Stored to Bits Allocated,
// High Bit to Bits Stored less one, and a frame count that is absent or below 1 to a single frame.
OFCondition PixelFrames::Impl::readLayout(DcmItem& item) {
    rows = uint16Of(item, DCM_Rows, 0);
    columns = uint16Of(item, DCM_Columns, 0);
    samples = uint16Of(item, DCM_SamplesPerPixel, 1);
    bitsAllocated = uint16Of(item, DCM_BitsAllocated, 0);
    bitsStored = uint16Of(item, DCM_BitsStored, static_cast<Uint16>(bitsAllocated));
    highBit = uint16Of(item, DCM_HighBit, static_cast<Uint16>(bitsStored - 1));
    isSigned = uint16Of(item, DCM_PixelRepresentation, 0) == 1;
    planar = uint16Of(item, DCM_PlanarConfiguration, 0) == 1;
    Sint32 frameCount = 1;
    if (item.findAndGetSint32(DCM_NumberOfFrames, frameCount).bad() || frameCount < 1)
        frameCount = 1;
    frames = static_cast<std::size_t>(frameCount);

    if (rows == 0 || columns == 0) return cannotCheck("without Rows and Columns");
    if (bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32)
        return cannotCheck("of " + std::to_string(bitsAllocated) + " bits allocated");
    // What the bit arithmetic relies on: at least one stored bit, and the stored bits lying wholly
    // inside the allocated ones. 12 bits stored with high bit 11 or 15 of 16 pass; with high bit
    // 10 the lowest bit would fall below bit 0, and the data is refused.
    if (bitsStored < 1 || bitsStored > bitsAllocated || highBit >= bitsAllocated ||
        highBit + 1 < bitsStored)
        return cannotCheck("with inconsistent Bits Stored and High Bit");
    sampleBytes = static_cast<std::size_t>(bitsAllocated / 8);

    OFString photometric;
    item.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    int wantSamples = 1;
    if (photometric == "MONOCHROME1") {
        colour = Colour::Monochrome1;
    } else if (photometric == "MONOCHROME2" || photometric.empty()) {
        colour = Colour::Monochrome2;
    } else if (photometric == "RGB") {
        colour = Colour::Rgb;
        wantSamples = 3;
    } else if (photometric == "YBR_FULL" || (lossyJpeg && photometric == "YBR_FULL_422")) {
        // Lossy JPEG holds YBR_FULL_422 subsampled inside its codestream;
        // decoded it is three samples to every pixel.
        colour = Colour::YbrFull;
        wantSamples = 3;
    } else if (photometric == "PALETTE COLOR") {
        colour = Colour::Palette;
    } else if (jpeg2000 && (photometric == "YBR_RCT" || photometric == "YBR_ICT")) {
        // The codestream's colour transform is undone in decoding.
        colour = Colour::Rgb;
        wantSamples = 3;
    } else {
        return cannotCheck("in " + std::string(photometric.c_str()));
    }
    if (samples != wantSamples)
        return cannotCheck("in " + std::string(photometric.c_str()) + " with " +
                           std::to_string(samples) + " samples per pixel");
    if (samples == 1) planar = false;

    frameBytes = static_cast<std::size_t>(rows) * columns * samples * sampleBytes;
    if (static_cast<std::uint64_t>(frameBytes) * frames > MaxPixelBytes)
        return cannotCheck("larger than 1 GiB");
    return EC_Normal;
}

// Points at the values of `pixel` and checks that they are all there.
OFCondition PixelFrames::Impl::takeValues() {
    // Data longer than the layout needs is accepted: one 8-bit frame of 3 by 3 pixels needs 9
    // bytes and is stored as 10 to keep the length even. Anything shorter is refused, so offsets
    // inside the layout stay inside `bytes`. The pointer belongs to the element and holds only
    // while the element keeps its buffer.
    length = pixel->getLength();
    if (length > MaxPixelBytes) return cannotCheck("larger than 1 GiB");
    if (length < frameBytes * frames)
        return failed("Pixel data of " + std::to_string(length) +
                      " bytes is shorter than its rows, columns, samples, frames and bits "
                      "allocated make (" +
                      std::to_string(frameBytes * frames) + " bytes).");
    if (pixel->getVR() == EVR_OW) {
        Uint16* words = nullptr;
        if (pixel->getUint16Array(words).bad()) return cannotCheck("that cannot be read");
        bytes = reinterpret_cast<const Uint8*>(words);
    } else {
        Uint8* values = nullptr;
        if (pixel->getUint8Array(values).bad()) return cannotCheck("that cannot be read");
        bytes = values;
    }
    if (bytes == nullptr) return cannotCheck("that cannot be read");
    return EC_Normal;
}

// On failure `frames` is left null. On success it keeps a pointer to `dataset`, which must outlive
// it. A data set without Pixel Data is a success with no frames, not an error.
OFCondition PixelFrames::open(DcmDataset& dataset, std::unique_ptr<PixelFrames>& frames) {
    frames.reset();
    auto impl = std::make_unique<Impl>();
    impl->dataset = &dataset;
    DcmElement* element = nullptr;
    if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr ||
        element->ident() != EVR_PixelData) {
        frames.reset(new PixelFrames(std::move(impl)));
        return EC_Normal;
    }
    auto* pixel = static_cast<DcmPixelData*>(element);

    // The representation the values are held in now: the file's transfer
    // syntax when they are encapsulated, native otherwise.
    E_TransferSyntax xfer = EXS_LittleEndianExplicit;
    const DcmRepresentationParameter* parameter = nullptr;
    pixel->getCurrentRepresentationKey(xfer, parameter);
    const bool encapsulated = DcmXfer(xfer).isEncapsulated();
    impl->jpeg2000 = xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000;
    if (encapsulated && !decodable(xfer) && !impl->jpeg2000)
        return cannotCheck("in " + std::string(DcmXfer(xfer).getXferName()));

    impl->lossyJpeg = isLossyJpeg(xfer);
    OFCondition result = impl->readLayout(dataset);
    if (result.bad()) return result;
    if (impl->lossyJpeg) {
        // The samples inside the codestream, as the file's Photometric
        // Interpretation names them (it is what DICOM readers go by).
        if (impl->colour == Colour::Palette)
            return cannotCheck("in PALETTE COLOR encoded in " +
                               std::string(DcmXfer(xfer).getXferName()));
        impl->jpegSamples = impl->colour == Colour::YbrFull ? Impl::JpegSamples::YCbCr
                            : impl->colour == Colour::Rgb   ? Impl::JpegSamples::Rgb
                                                            : Impl::JpegSamples::Gray;
    }

    if (impl->jpeg2000) {
        impl->xfer = xfer;
        impl->pixel = impl->original = pixel;
        result = impl->openJpeg2000();
    } else if (encapsulated) {
        registerCodecs();
        impl->xfer = xfer;
        impl->decoded = std::make_unique<DcmDataset>();
        for (const DcmTagKey& tag : ImageAttributes) {
            DcmElement* attribute = nullptr;
            if (dataset.findAndGetElement(tag, attribute, OFFalse).good())
                impl->decoded->insert(static_cast<DcmElement*>(attribute->clone()), OFTrue);
        }
        // Copied before decoding and before the pixel data goes in, so that commit() can tell what
        // the codecs changed from what was changed in the data set since.
        impl->attributesAtOpen = std::make_unique<DcmDataset>(*impl->decoded);
        // The codecs work on a copy, because choosing another representation changes the element
        // and the attributes beside it. `decoded` owns the copy from the insert on; `copy` stays a
        // plain pointer to it, kept in `pixel`.
        auto* copy = new DcmPixelData(*pixel);
        impl->decoded->insert(copy, OFTrue);
        result = impl->decoded->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
        if (result.bad() || !impl->decoded->canWriteXfer(EXS_LittleEndianExplicit))
            return cannotCheck("in " + std::string(DcmXfer(xfer).getXferName()) +
                               " that cannot be decoded (" + result.text() + ")");
        // A codec may have changed the layout, e.g. to colour by plane.
        result = impl->readLayout(*impl->decoded);
        if (result.bad()) return result;
        impl->pixel = copy;
        impl->original = pixel;
        if (impl->lossyJpeg) {
            // Done at open, so that a file whose fragments cannot be assigned to frames is refused
            // before a blank is accepted that commit() could not write.
            DcmPixelSequence* sequence = impl->jpegSequence();
            if (!sequence || impl->jpegFrameStarts(*sequence, impl->jpegStarts).bad())
                return cannotCheck("in " + std::string(DcmXfer(xfer).getXferName()) +
                                   " whose frames cannot be told apart in its fragments");
        }
    } else {
        impl->pixel = pixel;
    }
    if (!impl->jpeg2000) result = impl->takeValues();
    if (result.bad()) return result;

    Float64 center = 0, width = 0;
    if (dataset.findAndGetFloat64(DCM_WindowCenter, center, 0).good() &&
        dataset.findAndGetFloat64(DCM_WindowWidth, width, 0).good() && width > 0) {
        impl->hasWindow = true;
        impl->windowCenter = center;
        impl->windowWidth = width;
    }

    if (impl->colour == Colour::Palette) {
        if (impl->bitsStored > 16) return cannotCheck("in PALETTE COLOR of more than 16 bits");
        if ((result = readLut(dataset, DCM_RedPaletteColorLookupTableDescriptor,
                              DCM_RedPaletteColorLookupTableData, impl->red))
                .bad() ||
            (result = readLut(dataset, DCM_GreenPaletteColorLookupTableDescriptor,
                              DCM_GreenPaletteColorLookupTableData, impl->green))
                .bad() ||
            (result = readLut(dataset, DCM_BluePaletteColorLookupTableDescriptor,
                              DCM_BluePaletteColorLookupTableData, impl->blue))
                .bad())
            return result;
        const int bits = std::max({impl->red.bits, impl->green.bits, impl->blue.bits});
        impl->paletteMax = (1 << bits) - 1;
        const long count = 1l << impl->bitsStored;
        impl->paletteLuminance.resize(static_cast<std::size_t>(count));
        int darkest = INT_MAX;
        for (long i = 0; i < count; ++i) {
            const int lum = luminance(impl->red.at(i), impl->green.at(i), impl->blue.at(i));
            impl->paletteLuminance[static_cast<std::size_t>(i)] = lum;
            // The strict comparison keeps the lowest index among equally dark ones. blank() writes
            // this index, because in a palette image 0 may stand for a bright colour.
            if (lum < darkest) {
                darkest = lum;
                impl->blackIndex = i;
            }
        }
    }
    frames.reset(new PixelFrames(std::move(impl)));
    return EC_Normal;
}

PixelFrames::PixelFrames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PixelFrames::~PixelFrames() = default;

// Zero without pixel data; gray(), blank() and clearUnusedBits() check against it and so return
// before they reach `bytes`, which is null then.
std::size_t PixelFrames::frameCount() const { return impl_->pixel ? impl_->frames : 0; }
int PixelFrames::rows() const { return impl_->rows; }
int PixelFrames::columns() const { return impl_->columns; }

// Values are the stored ones, with neither window nor inversion applied; both are only reported
// for the caller to use. Monochrome keeps negative values, colour is reduced to a luminance from 0
// up, and a palette index becomes the luminance of its colour. A frame out of range gives a
// GrayFrame as it is when just made.
GrayFrame PixelFrames::gray(std::size_t frame) const {
    const Impl& d = *impl_;
    GrayFrame out;
    if (frame >= frameCount()) return out;
    out.width = d.columns;
    out.height = d.rows;
    out.hasWindow = d.hasWindow;
    out.windowCenter = d.windowCenter;
    out.windowWidth = d.windowWidth;
    out.inverted = d.colour == Colour::Monochrome1;
    const std::size_t count = static_cast<std::size_t>(d.rows) * d.columns;
    out.values.resize(count);
    // Values beyond an int (unsigned 32-bit data) are kept at its largest.
    auto clamp = [](long long v) {
        return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
    };
    switch (d.colour) {
        case Colour::Monochrome1:
        case Colour::Monochrome2:
            out.storedMin = clamp(d.storedMin());
            out.storedMax = clamp(d.storedMax());
            for (std::size_t p = 0; p < count; ++p)
                out.values[p] = clamp(d.value(d.offset(frame, p, 0)));
            break;
        case Colour::Rgb:
            out.storedMin = 0;
            out.storedMax = clamp(d.storedMax());
            for (std::size_t p = 0; p < count; ++p)
                out.values[p] = clamp(luminance(std::max(0ll, d.value(d.offset(frame, p, 0))),
                                                std::max(0ll, d.value(d.offset(frame, p, 1))),
                                                std::max(0ll, d.value(d.offset(frame, p, 2)))));
            break;
        case Colour::YbrFull:
            out.storedMin = 0;
            out.storedMax = clamp(d.storedMax());
            for (std::size_t p = 0; p < count; ++p)
                out.values[p] = clamp(std::max(0ll, d.value(d.offset(frame, p, 0))));
            break;
        case Colour::Palette:
            out.storedMin = 0;
            out.storedMax = d.paletteMax;
            for (std::size_t p = 0; p < count; ++p) {
                // The index is taken without sign extension, so it lies between 0 and 2 to the
                // power of Bits Stored less one, which is inside paletteLuminance. value() could
                // answer a negative index for signed data.
                const std::uint32_t index = (d.raw(d.offset(frame, p, 0)) >> d.shift()) & d.mask();
                out.values[p] = d.paletteLuminance[index];
            }
            break;
    }
    return out;
}

// Boxes may overhang the frame or miss it; a box with no pixel inside it, like a frame out of
// range, changes nothing. Painting goes to the decoded values alone, and the file's own element
// waits for commit(). For lossy JPEG the box is also noted, to be carried out in the codestream.
void PixelFrames::blank(std::size_t frame, const Box& box) {
    Impl& d = *impl_;
    if (frame >= frameCount()) return;
    const int x0 = std::max(box.x, 0), y0 = std::max(box.y, 0);
    const int x1 = std::min<long long>(static_cast<long long>(box.x) + box.width, d.columns);
    const int y1 = std::min<long long>(static_cast<long long>(box.y) + box.height, d.rows);
    if (x0 >= x1 || y0 >= y1) return;
    int ax0 = x0, ay0 = y0, ax1 = x1, ay1 = y1;
    if (d.lossyJpeg) {
        // A JPEG box grows to whole blocks because the codestream is blanked in no smaller step:
        // with 8 by 8 blocks, x from 20 to 23 becomes 16 to 24. Painting the same area keeps the
        // decoded frame in step with what commit() will write.
        const Box area = d.noteJpegBlank(frame, Box{x0, y0, x1 - x0, y1 - y0});
        ax0 = area.x, ay0 = area.y, ax1 = area.x + area.width, ay1 = area.y + area.height;
    }

    // The background of each sample: for monochrome the darkest value the
    // frame holds (the brightest for MONOCHROME1), so that the blank looks
    // like the air around it and keeps the frame's range.
    long long fill[3] = {0, 0, 0};
    const std::size_t count = static_cast<std::size_t>(d.rows) * d.columns;
    switch (d.colour) {
        case Colour::Monochrome1:
        case Colour::Monochrome2: {
            const bool brightest = d.colour == Colour::Monochrome1;
            // The scan covers the whole frame, the box included, and runs before anything is
            // painted. A second blank in the same frame finds the same value, since the first one
            // painted with it; so one gray per frame in jpegGray is enough for several boxes.
            // Beginning with pixel 0 works for signed and unsigned data alike.
            long long best = d.value(d.offset(frame, 0, 0));
            for (std::size_t p = 1; p < count; ++p) {
                const long long v = d.value(d.offset(frame, p, 0));
                best = brightest ? std::max(best, v) : std::min(best, v);
            }
            fill[0] = best;
            break;
        }
        case Colour::Rgb:
            fill[0] = fill[1] = fill[2] = std::max(0ll, d.storedMin());
            break;
        case Colour::YbrFull:
            // Black in full-range YCbCr: no luminance, neutral chroma.
            fill[0] = 0;
            fill[1] = fill[2] = 1ll << (d.bitsStored - 1);
            break;
        case Colour::Palette:
            fill[0] = d.blackIndex;
            break;
    }
    // The codestream takes the sample's bit pattern as an unsigned number, so encode() and the
    // mask undo the sign: -128 in 8 bits becomes 128. noteJpegBlank() has sized jpegGray by now.
    if (d.lossyJpeg)
        d.jpegGray[frame] = static_cast<int>((d.encode(fill[0]) >> d.shift()) & d.mask());
    d.makeWritable();
    d.touch(frame);
    for (int s = 0; s < d.samples; ++s) {
        const std::uint32_t stored = d.encode(fill[s]);
        for (int y = ay0; y < ay1; ++y)
            for (int x = ax0; x < ax1; ++x)
                d.putRaw(d.offset(frame, static_cast<std::size_t>(y) * d.columns + x, s), stored);
    }
    d.changed = d.uncommitted = true;
}

// Rewrites samples whose bits outside the stored ones hold something else, such as an old overlay,
// and answers whether there were any. The values stay the same: with 12 of 16 bits stored and high
// bit 11, unsigned 0xF123 becomes 0x0123 and signed 0x0FFF becomes 0xFFFF. Where no sample
// differs, nothing is copied and commit() gets no work from here.
bool PixelFrames::clearUnusedBits() {
    Impl& d = *impl_;
    // Lossy JPEG decodes to its eight bits and nothing above them.
    if (frameCount() == 0 || d.bitsStored == d.bitsAllocated || d.lossyJpeg) return false;
    bool any = false;
    const std::size_t end = d.frameBytes * d.frames;
    for (std::size_t at = 0; at < end; at += d.sampleBytes) {
        const std::uint32_t stored = d.encode(d.value(at));
        if (stored == d.raw(at)) continue;
        d.makeWritable();
        d.putRaw(at, stored);
        d.touch(at / d.frameBytes);
        any = true;
    }
    if (any) d.changed = d.uncommitted = true;
    return any;
}

bool PixelFrames::changed() const { return impl_->changed; }

// Encodes the whole decoded copy, changed and unchanged frames alike; keepUntouchedFragments()
// puts the old fragments back afterwards. Each branch is lossless: JPEG-LS with zero deviation,
// JPEG with a predictor and no point transform, and RLE, which takes no parameter. Lossy JPEG does
// not come here, as commit() sends it to commitJpeg().
OFCondition PixelFrames::Impl::encodeAgain() {
    OFCondition result;
    if (xfer == EXS_JPEGLSLossless) {
        const DJLSRepresentationParameter lossless(0, OFTrue);
        result = decoded->chooseRepresentation(xfer, &lossless);
    } else if (xfer == EXS_JPEGProcess14 || xfer == EXS_JPEGProcess14SV1) {
        const DJ_RPLossless lossless(1, 0);
        result = decoded->chooseRepresentation(xfer, &lossless);
    } else {
        result = decoded->chooseRepresentation(xfer, nullptr);
    }
    if (result.good() && !decoded->canWriteXfer(xfer))
        result = failed("DCMTK did not encode the pixel data.");
    if (result.bad())
        return failed("The blanked pixel data could not be encoded in " +
                      std::string(DcmXfer(xfer).getXferName()) + " again: " + result.text());
    pixel->removeAllButCurrentRepresentations();
    return EC_Normal;
}

// An early return leaves `pixel` with its complete new encoding, and `merged` frees the items put
// in it so far. With a single frame there is nothing to keep, because commit() gets here only
// after a change.
void PixelFrames::Impl::keepUntouchedFragments() {
    if (frames < 2 || !original || touched.size() != frames) return;
    // Only where each frame is one fragment, in the file and in the new
    // encoding alike; otherwise the new encoding stands whole (lossless
    // all the same).
    auto sequenceOf = [this](DcmPixelData& element) -> DcmPixelSequence* {
        E_TransferSyntax current = EXS_Unknown;
        const DcmRepresentationParameter* parameter = nullptr;
        element.getCurrentRepresentationKey(current, parameter);
        DcmPixelSequence* sequence = nullptr;
        if (current != xfer ||
            element.getEncapsulatedRepresentation(current, parameter, sequence).bad())
            return nullptr;
        return sequence;
    };
    DcmPixelSequence* before = sequenceOf(*original);
    DcmPixelSequence* after = sequenceOf(*pixel);
    // Item 0 of a sequence is its offset table, so one fragment a frame makes frames + 1 items,
    // and the fragment of frame f is item f + 1.
    if (!before || !after || before->card() != frames + 1 || after->card() != frames + 1) return;
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixel->getCurrentRepresentationKey(current, parameter);
    DcmPixelItem* table = nullptr;
    if (before->getItem(table, 0).bad() || !table) return;
    const bool withTable = table->getLength() > 0;
    auto merged = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelSequenceTag));
    auto* newTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    merged->insert(newTable);
    DcmOffsetList sizes;
    for (std::size_t f = 0; f < frames; ++f) {
        DcmPixelItem* fragment = nullptr;
        DcmPixelSequence* from = touched[f] ? after : before;
        if (from->getItem(fragment, static_cast<unsigned long>(f + 1)).bad() || !fragment) return;
        auto* copy = new DcmPixelItem(*fragment);
        merged->insert(copy);
        // What an item takes up in the file: its data plus 8 bytes for tag and length.
        // createOffsetTable() adds these up, so fragments of 100 and 60 bytes give sizes 108 and
        // 68 and offsets 0 and 108.
        sizes.push_back(copy->getLength() + 8);
    }
    if (withTable && newTable->createOffsetTable(sizes).bad()) return;
    // The entry's parameter goes with the representations it replaces; the
    // new one takes a copy of this one.
    const std::unique_ptr<DcmRepresentationParameter> kept(parameter ? parameter->clone()
                                                                     : nullptr);
    pixel->putOriginalRepresentation(xfer, kept.get(), merged.release());
}

namespace {

// A fragment's bytes, or none.
bool fragmentBytes(DcmPixelSequence& sequence, unsigned long index, const Uint8*& data,
                   std::size_t& size) {
    // An empty item is a success with null data and size 0, which is how an empty offset table
    // comes back; callers look at the size before they index. A false return means an item that is
    // absent or whose bytes cannot be had.
    DcmPixelItem* item = nullptr;
    Uint8* values = nullptr;
    if (sequence.getItem(item, index).bad() || !item) return false;
    size = item->getLength();
    if (size > 0 && (item->getUint8Array(values).bad() || !values)) return false;
    data = values;
    return true;
}

// What a decoding failure says, without the sentence around it.
std::string bareReason(const OFCondition& result) {
    std::string text = result.text();
    const std::string lead = "The JPEG 2000 codestream cannot be decoded: ";
    if (text.rfind(lead, 0) == 0) text.erase(0, lead.size());
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string samplesText(int precision, bool isSigned) {
    return std::to_string(precision) + "-bit " + (isSigned ? "signed" : "unsigned");
}

}  // namespace

// Assigns the fragments to frames, joins those of each frame, decodes them and writes the samples
// into `work` in the data set's own layout. From then on gray() and blank() treat the frames as
// they do native data. A frame that cannot be decoded or contradicts the attributes fails the
// whole call, and open() with it.
OFCondition PixelFrames::Impl::openJpeg2000() {
    const std::string name = DcmXfer(xfer).getXferName();
    DcmPixelSequence* sequence = nullptr;
    if (original->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence ||
        sequence->card() < 2)
        return cannotCheck("in " + name + " without fragments");
    const unsigned long fragments = sequence->card() - 1;

    // The first fragment of each frame: one frame a fragment; else where the
    // offset table puts them; else where a codestream starts (SOC, then
    // SIZ).
    std::vector<unsigned long> starts;
    const Uint8* table = nullptr;
    std::size_t tableSize = 0;
    if (!fragmentBytes(*sequence, 0, table, tableSize))
        return cannotCheck("in " + name + " whose offset table cannot be read");
    // With one frame the whole sequence belongs to it, however many fragments it has; with as many
    // fragments as frames they pair up in order. In neither case are the entries of the offset
    // table used.
    if (fragments == frames || frames == 1) {
        for (unsigned long i = 0; i < frames; ++i) starts.push_back(i + 1);
    } else if (tableSize > 0) {
        if (tableSize != frames * 4)
            return cannotCheck("in " + name + " whose offset table does not list every frame");
        // `position` is the distance from the first fragment's item, `index` the fragment that
        // begins there. With fragments of 100, 50 and 200 bytes and offsets 0 and 166, frame 0
        // starts at fragment 1; two steps add 108 and 58, and frame 1 starts at fragment 3. Both
        // carry over from frame to frame, so the offsets have to rise.
        std::uint64_t position = 0;
        unsigned long index = 1;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::uint32_t offset = table[f * 4] | table[f * 4 + 1] << 8 |
                                         table[f * 4 + 2] << 16 |
                                         static_cast<std::uint32_t>(table[f * 4 + 3]) << 24;
            // Walk the fragments up to the one the frame starts at.
            while (index <= fragments && position < offset) {
                const Uint8* data = nullptr;
                std::size_t size = 0;
                if (!fragmentBytes(*sequence, index, data, size))
                    return cannotCheck("in " + name + " whose fragments cannot be read");
                position += size + 8;
                ++index;
            }
            // Three ways to be wrong: an offset inside a fragment, an offset at or past the end,
            // and an offset that repeats or goes back, which would leave the frame before it
            // without fragments.
            if (position != offset || index > fragments || (f > 0 && index <= starts.back()))
                return cannotCheck("in " + name +
                                   " whose offset table does not match its fragments");
            starts.push_back(index);
        }
    } else {
        for (unsigned long i = 1; i <= fragments; ++i) {
            const Uint8* data = nullptr;
            std::size_t size = 0;
            if (!fragmentBytes(*sequence, i, data, size))
                return cannotCheck("in " + name + " whose fragments cannot be read");
            // A frame may continue in further fragments, which do not begin with these four bytes.
            // One that did by chance would make one start too many, and the count below would
            // refuse the data.
            if (size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF &&
                data[3] == 0x51)
                starts.push_back(i);
        }
        if (starts.size() != frames || starts.front() != 1)
            return cannotCheck("in " + name + " of " + std::to_string(frames) + " frames in " +
                               std::to_string(fragments) + " fragments that cannot be told apart");
    }

    work.assign(frameBytes * frames, 0);
    bytes = work.data();
    length = work.size();
    jpeg2000Frames.assign(frames, Jpeg2000Frame());
    std::vector<Uint8> joined;
    Jpeg2000Image image;
    for (std::size_t f = 0; f < frames; ++f) {
        Jpeg2000Frame& frame = jpeg2000Frames[f];
        frame.first = starts[f];
        frame.count = (f + 1 < frames ? starts[f + 1] : fragments + 1) - starts[f];
        joined.clear();
        for (unsigned long i = frame.first; i < frame.first + frame.count; ++i) {
            const Uint8* data = nullptr;
            std::size_t size = 0;
            if (!fragmentBytes(*sequence, i, data, size))
                return cannotCheck("in " + name + " whose fragments cannot be read");
            joined.insert(joined.end(), data, data + size);
        }
        const std::string which = frames > 1 ? " whose frame " + std::to_string(f + 1) : "";
        const OFCondition decodedFrame = decodeJpeg2000(joined.data(), joined.size(), image);
        if (decodedFrame.bad())
            return cannotCheck("in " + name + (which.empty() ? " that" : which) +
                               " cannot be decoded (" + bareReason(decodedFrame) + ")");
        // The loop below reads image.samples and writes `work` by the data set's dimensions, so a
        // codestream of another size would be read out of bounds or land in the wrong pixels.
        if (image.width != columns || image.height != rows || image.components != samples)
            return cannotCheck("in " + name + (which.empty() ? " whose codestream" : which) +
                               " is " + std::to_string(image.width) + " by " +
                               std::to_string(image.height) + " pixels of " +
                               std::to_string(image.components) +
                               " samples, not as Columns, Rows and Samples per Pixel say");
        if (image.precision != bitsStored || image.isSigned != isSigned)
            return cannotCheck("in " + name + (which.empty() ? " whose codestream" : which) +
                               " holds " + samplesText(image.precision, image.isSigned) +
                               " samples where Bits Stored and Pixel Representation say " +
                               samplesText(bitsStored, isSigned));
        frame.colourTransform = image.colourTransform;
        const std::size_t count = static_cast<std::size_t>(rows) * columns;
        for (std::size_t p = 0; p < count; ++p)
            for (int s = 0; s < samples; ++s)
                putRaw(offset(f, p, s), encode(image.samples[p * samples + s]));
    }
    return EC_Normal;
}

// Builds a new fragment sequence beside the old one and puts it in place in a single step. A
// failure up to there leaves the pixel element as it was, since `merged` and its items are
// dropped. Untouched frames normally have their fragments copied as they are; touched ones are
// encoded from `work` into one fragment.
OFCondition PixelFrames::Impl::commitJpeg2000() {
    DcmPixelSequence* before = nullptr;
    if (original->getEncapsulatedRepresentation(xfer, nullptr, before).bad() || !before)
        return failed("The blanked pixel data could not be encoded in " +
                      std::string(DcmXfer(xfer).getXferName()) + " again: its fragments are gone.");
    // Changed frames are encoded with the reversible colour transform. The
    // irreversible one cannot stand beside it in one file, so then every
    // frame is encoded again (each as it decoded) and the file says RCT.
    OFString photometric;
    dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const bool everyFrame = photometric == "YBR_ICT";
    const bool ybr = everyFrame || photometric == "YBR_RCT";
    touched.resize(frames, false);

    DcmPixelItem* table = nullptr;
    if (before->getItem(table, 0).bad() || !table) return failed("The offset table is gone.");
    const bool withTable = table->getLength() > 0;
    auto merged = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelSequenceTag));
    auto* newTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    merged->insert(newTable);
    DcmOffsetList sizes;
    std::vector<Uint32> frameSizes;  // each with its items' headers
    // Where the frames lie in the new sequence. When the second of three frames with 1, 3 and 1
    // fragments is encoded again, it has one fragment and the third moves from item 5 to item 3; a
    // later commit has to find it there.
    std::vector<Jpeg2000Frame> placed(frames);
    unsigned long next = 1;
    Jpeg2000Image image;
    image.width = columns;
    image.height = rows;
    image.components = samples;
    image.precision = bitsStored;
    image.isSigned = isSigned;
    std::vector<std::uint8_t> codestream;
    const std::size_t count = static_cast<std::size_t>(rows) * columns;
    for (std::size_t f = 0; f < frames; ++f) {
        Jpeg2000Frame& frame = placed[f];
        frame.first = next;
        frame.colourTransform = jpeg2000Frames[f].colourTransform;
        Uint32 size = 0;
        if (touched[f] || everyFrame) {
            // The transform needs three samples. It is used where the file's label promises it,
            // YBR_RCT or YBR_ICT, and otherwise where the frame's own codestream had it, so an RGB
            // file coded without it stays without it.
            frame.colourTransform = samples == 3 && (ybr || frame.colourTransform);
            image.colourTransform = frame.colourTransform;
            image.samples.resize(count * samples);
            for (std::size_t p = 0; p < count; ++p)
                for (int s = 0; s < samples; ++s)
                    image.samples[p * samples + s] =
                        static_cast<std::int32_t>(value(offset(f, p, s)));
            const OFCondition encoded = encodeJpeg2000Lossless(image, codestream);
            if (encoded.bad())
                return failed("The blanked pixel data could not be encoded in " +
                              std::string(DcmXfer(xfer).getXferName()) +
                              " again: " + encoded.text());
            // Fragments are of even length; the codestream's end is its EOC.
            if (codestream.size() % 2) codestream.push_back(0);
            auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
            merged->insert(item);
            if (item->putUint8Array(codestream.data(), codestream.size()).bad())
                return failed("No memory for the encoded frame.");
            frame.count = 1;
            size = item->getLength() + 8;
        } else {
            const Jpeg2000Frame& kept = jpeg2000Frames[f];
            for (unsigned long i = kept.first; i < kept.first + kept.count; ++i) {
                DcmPixelItem* fragment = nullptr;
                if (before->getItem(fragment, i).bad() || !fragment)
                    return failed("A fragment of the pixel data is gone.");
                auto* copy = new DcmPixelItem(*fragment);
                merged->insert(copy);
                size += copy->getLength() + 8;
            }
            frame.count = kept.count;
        }
        next += frame.count;
        sizes.push_back(size);
        frameSizes.push_back(size);
    }
    if (withTable && newTable->createOffsetTable(sizes).bad())
        return failed("The offset table of the pixel data could not be made.");
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    original->getCurrentRepresentationKey(current, parameter);
    const std::unique_ptr<DcmRepresentationParameter> keptParameter(parameter ? parameter->clone()
                                                                              : nullptr);
    original->putOriginalRepresentation(xfer, keptParameter.get(), merged.release());
    const bool onePerFrame = std::all_of(placed.begin(), placed.end(),
                                         [](const Jpeg2000Frame& f) { return f.count == 1; });
    jpeg2000Frames = std::move(placed);
    OFCondition result = putExtendedOffsets(frameSizes, onePerFrame);
    if (result.bad()) return result;
    // Follows the pixel data: the frames are now coded with the reversible transform, and at the
    // next commit the label no longer asks for encoding every frame.
    if (everyFrame) {
        result = dataset->putAndInsertString(DCM_PhotometricInterpretation, "YBR_RCT");
        if (result.bad()) return result;
    }
    return EC_Normal;
}

// An extended offset table, where the file has one, follows the new
// fragments; it can only stand where each frame is one fragment, and goes
// otherwise.
OFCondition PixelFrames::Impl::putExtendedOffsets(const std::vector<Uint32>& frameSizes,
                                                  bool onePerFrame) {
    if (!dataset->tagExists(DCM_ExtendedOffsetTable) &&
        !dataset->tagExists(DCM_ExtendedOffsetTableLengths))
        return EC_Normal;
    delete dataset->remove(DCM_ExtendedOffsetTable);
    delete dataset->remove(DCM_ExtendedOffsetTableLengths);
    if (!onePerFrame) return EC_Normal;
    std::vector<Uint64> offsets, lengths;
    Uint64 at = 0;
    // Offsets count item headers and lengths do not: sizes 108 and 68 give offsets 0 and 108 and
    // lengths 100 and 60. Taking 8 off once is enough, because frames in several fragments have
    // returned above.
    for (Uint32 size : frameSizes) {
        offsets.push_back(at);
        lengths.push_back(size - 8);
        at += size;
    }
    const std::pair<DcmTagKey, const std::vector<Uint64>*> tables[] = {
        {DCM_ExtendedOffsetTable, &offsets}, {DCM_ExtendedOffsetTableLengths, &lengths}};
    for (const auto& [tag, values] : tables) {
        auto* element = new DcmOther64bitVeryLong(DcmTag(tag, EVR_OV));
        OFCondition result =
            element->putUint64Array(values->data(), static_cast<unsigned long>(values->size()));
        if (result.good()) result = dataset->insert(element, OFTrue);
        if (result.bad()) {
            delete element;
            return result;
        }
    }
    return EC_Normal;
}

DcmPixelSequence* PixelFrames::Impl::jpegSequence() const {
    // Looks up what the file's element holds at the moment, not what it held at open. The answer
    // is null once the element is held in another transfer syntax, and open(), jpegCodestream()
    // and commitJpeg() each test for that.
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    original->getCurrentRepresentationKey(current, parameter);
    DcmPixelSequence* sequence = nullptr;
    if (current != xfer ||
        original->getEncapsulatedRepresentation(current, parameter, sequence).bad())
        return nullptr;
    return sequence;
}

// The first fragment of each frame, and the end of the last: by the offset
// table or one fragment a frame, as DCMTK finds them, or else by the start
// of image marker each frame's codestream begins with.
OFCondition PixelFrames::Impl::jpegFrameStarts(DcmPixelSequence& sequence,
                                               std::vector<unsigned long>& starts) const {
    // The count includes the offset table, so it is one past the last fragment and serves as the
    // end. For two frames in three fragments the answer may be {1, 3, 4}: frame 0 has items 1 and
    // 2, frame 1 has item 3. The extra entry lets starts[f + 1] work for the last frame as well.
    const unsigned long count = sequence.card();
    starts.clear();
    for (std::size_t f = 0; f < frames; ++f) {
        Uint32 first = 0;
        if (DcmCodec::determineStartFragment(static_cast<Uint32>(f), static_cast<Sint32>(frames),
                                             &sequence, first)
                .bad())
            break;
        starts.push_back(first);
    }
    if (starts.size() != frames) {
        starts.clear();
        for (unsigned long i = 1; i < count; ++i) {
            DcmPixelItem* item = nullptr;
            Uint8* bytes = nullptr;
            if (sequence.getItem(item, i).good() && item->getLength() >= 2 &&
                item->getUint8Array(bytes).good() && bytes && bytes[0] == 0xFF && bytes[1] == 0xD8)
                starts.push_back(i);
        }
        if (starts.size() != frames || starts.empty() || starts[0] != 1)
            return failed("The frames cannot be told apart in the fragments.");
    }
    starts.push_back(count);
    for (std::size_t f = 0; f < frames; ++f)
        if (starts[f] < 1 || starts[f] >= starts[f + 1])
            return failed("The frames cannot be told apart in the fragments.");
    return EC_Normal;
}

// A frame's codestream: its fragments joined.
std::vector<Uint8> PixelFrames::Impl::jpegCodestream(std::size_t frame) const {
    std::vector<Uint8> codestream;
    DcmPixelSequence* sequence = jpegSequence();
    if (!sequence || frame + 1 >= jpegStarts.size() || sequence->card() != jpegStarts.back())
        return codestream;
    for (unsigned long i = jpegStarts[frame]; i < jpegStarts[frame + 1]; ++i) {
        DcmPixelItem* item = nullptr;
        Uint8* bytes = nullptr;
        if (sequence->getItem(item, i).bad() || item->getUint8Array(bytes).bad() || !bytes)
            continue;
        codestream.insert(codestream.end(), bytes, bytes + item->getLength());
    }
    return codestream;
}

// Records a box to blank in the frame's codestream and answers the pixels
// that will change: the box grown to whole blocks.
Box PixelFrames::Impl::noteJpegBlank(std::size_t frame, const Box& box) {
    // The box is kept as it was given, not grown, because blankJpegBlocks() grows it again by the
    // same rule. Several boxes of one frame pile up here until commit. The codestream is joined
    // afresh at each call, as its header holds the sampling that decides how far the area reaches.
    if (jpegBoxes.size() < frames) jpegBoxes.resize(frames);
    if (jpegGray.size() < frames) jpegGray.resize(frames, 0);
    jpegBoxes[frame].push_back(box);
    const std::vector<Uint8> codestream = jpegCodestream(frame);
    Box area;
    if (jpegBlankedArea(codestream.data(), codestream.size(), box, area).good() && !area.empty())
        return area;
    // A codestream that cannot be read fails at commit; until then the
    // largest blocks there are stand in.
    const int x0 = box.x / 16 * 16, y0 = box.y / 16 * 16;
    const int x1 = std::min((box.x + box.width + 15) / 16 * 16, columns);
    const int y1 = std::min((box.y + box.height + 15) / 16 * 16, rows);
    return Box{x0, y0, x1 - x0, y1 - y0};
}

// Blanks the boxes of each frame in its own codestream, which becomes that
// frame's one fragment; every other frame keeps its fragments as they were,
// and nothing beside the pixel data changes (Photometric Interpretation,
// Planar Configuration and Lossy Image Compression stay true).
OFCondition PixelFrames::Impl::commitJpeg() {
    // As in commitJpeg2000(), a new sequence is made beside the old one and takes its place at the
    // end, so a failure in some frame leaves the file's element, and the boxes noted, as they
    // were.
    const std::string name = DcmXfer(xfer).getXferName();
    DcmPixelSequence* sequence = jpegSequence();
    DcmPixelItem* table = nullptr;
    if (!sequence || jpegStarts.size() != frames + 1 || sequence->card() != jpegStarts.back() ||
        sequence->getItem(table, 0).bad() || !table)
        return failed("The blanked pixel data in " + name +
                      " could not be put back: its fragments changed since it was read.");
    const std::vector<unsigned long>& starts = jpegStarts;
    std::vector<unsigned long> newStarts;
    OFCondition result;

    auto merged = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelSequenceTag));
    auto* newTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    merged->insert(newTable);
    DcmOffsetList sizes;
    for (std::size_t f = 0; f < frames; ++f) {
        newStarts.push_back(merged->card());
        if (f >= jpegBoxes.size() || jpegBoxes[f].empty()) {
            Uint32 size = 0;
            for (unsigned long i = starts[f]; i < starts[f + 1]; ++i) {
                DcmPixelItem* fragment = nullptr;
                if (sequence->getItem(fragment, i).bad() || !fragment)
                    return failed("The blanked pixel data in " + name + " could not be put back.");
                auto* copy = new DcmPixelItem(*fragment);
                merged->insert(copy);
                size += copy->getLength() + 8;
            }
            sizes.push_back(size);
            continue;
        }
        // The fill in the codestream's own samples.
        std::vector<int> fill;
        switch (jpegSamples) {
            case JpegSamples::Gray:
                fill = {jpegGray[f]};
                break;
            case JpegSamples::YCbCr:
                fill = {0, 128, 128};
                break;
            case JpegSamples::Rgb:
                fill = {0, 0, 0};
                break;
        }
        const std::vector<Uint8> codestream = jpegCodestream(f);
        std::vector<std::uint8_t> blanked;
        result = blankJpegBlocks(codestream.data(), codestream.size(), jpegBoxes[f], fill, blanked);
        if (result.bad())
            return failed("Frame " + std::to_string(f + 1) + " of the pixel data in " + name +
                          ": " + result.text());
        // Fragments are of even length; a byte after the end of image pads it.
        if (blanked.size() % 2) blanked.push_back(0);
        auto* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        merged->insert(fragment);
        result =
            fragment->putUint8Array(blanked.data(), static_cast<unsigned long>(blanked.size()));
        if (result.bad()) return result;
        sizes.push_back(static_cast<Uint32>(blanked.size()) + 8);
    }
    // The offset table stays where there was one, and is made where frames
    // could not be told apart without it.
    if ((table->getLength() > 0 || (frames > 1 && merged->card() != frames + 1)) &&
        (result = newTable->createOffsetTable(sizes)).bad())
        return result;
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    original->getCurrentRepresentationKey(current, parameter);
    const std::unique_ptr<DcmRepresentationParameter> kept(parameter ? parameter->clone()
                                                                     : nullptr);
    newStarts.push_back(merged->card());
    original->putOriginalRepresentation(xfer, kept.get(), merged.release());
    jpegStarts = std::move(newStarts);
    // The boxes are in the codestream now; left here, the next commit would blank them again. The
    // starts above change along with the sequence, because a blanked frame that had several
    // fragments has one.
    jpegBoxes.assign(frames, {});
    uncommitted = false;
    return EC_Normal;
}

// Returns at once when nothing was changed since the last commit. Otherwise the routes part: JPEG
// 2000 and lossy JPEG replace the fragments of the file's own element, native values are put
// straight into it, and values decoded by DCMTK are put in the copy, encoded there and then
// carried over to the data set. `uncommitted` stays true on failure.
OFCondition PixelFrames::commit() {
    Impl& d = *impl_;
    if (!d.uncommitted || d.work.empty()) return EC_Normal;
    if (d.jpeg2000) {
        const OFCondition result = d.commitJpeg2000();
        if (result.good()) d.uncommitted = false;
        return result;
    }
    if (d.lossyJpeg) return d.commitJpeg();
    // Putting the values drops every other representation, the compressed
    // one it was decoded from among them.
    OFCondition result =
        d.pixel->getVR() == EVR_OW
            ? d.pixel->putUint16Array(reinterpret_cast<const Uint16*>(d.work.data()),
                                      d.work.size() / 2)
            : d.pixel->putUint8Array(d.work.data(), d.work.size());
    if (result.bad()) return result;
    if (d.decoded) {
        result = d.encodeAgain();
        if (result.bad()) return result;
        d.keepUntouchedFragments();
        // The encoded pixel data, and whatever the codecs changed beside it;
        // the rest may have been changed in the data set since open.
        for (unsigned long i = 0; i < d.decoded->card(); ++i) {
            // Elements arrive in the data set as clones that replace its own. An attribute whose
            // text is the same as at open is skipped, so a value set in the data set since then
            // stays; one the codecs altered or added, and the pixel data itself, are carried over.
            DcmElement* element = d.decoded->getElement(i);
            DcmElement* before = nullptr;
            if (element->getTag() != DCM_PixelData &&
                d.attributesAtOpen->findAndGetElement(element->getTag(), before, OFFalse).good() &&
                textOf(*before) == textOf(*element))
                continue;
            DcmElement* copy = static_cast<DcmElement*>(element->clone());
            result = d.dataset->insert(copy, OFTrue);
            if (result.bad()) {
                delete copy;
                return result;
            }
        }
    }
    d.uncommitted = false;
    return EC_Normal;
}

}  // namespace pixels
