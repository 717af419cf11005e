// PixelFrames: the frames of every encoding read back as written, blanked to
// their background, put back (encoded again where they were compressed) and
// nothing else of the file changed.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcvrov.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmimage/diregist.h>  // colour images for the lossy encoder
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Jpeg2000.h"
#include "JpegBlocks.h"
#include "OpenJpegEncoder.h"
#include "PixelFrames.h"
#include "RawDicom.h"
#include "TestSupport.h"

namespace {

using pixels::Box;
using pixels::PixelFrames;
using testing_support::TempDir;

constexpr int Rows = 20;
constexpr int Columns = 24;
constexpr int Frames = 2;

// One uncompressed or losslessly compressed way to store the test pixels. planar matters for three
// samples a pixel alone, because imageAttributes writes Planar Configuration just then. The name
// becomes the test's suffix and must be unique.
struct Encoding {
    const char* name;
    int bitsAllocated;
    int bitsStored;
    bool isSigned;
    const char* photometric;
    int planar;
    E_TransferSyntax xfer;
};

// RGB and YBR_FULL are the three-sample kinds in the table; the rest, a palette's indices
// included, count as one sample.
int samplesOf(const Encoding& e) {
    const std::string p = e.photometric;
    return p == "RGB" || p == "YBR_FULL" ? 3 : 1;
}
bool isPalette(const Encoding& e) { return std::string(e.photometric) == "PALETTE COLOR"; }

// A secondary capture of Rows x Columns, its pixels as the case describes
// them.
template <typename Case>
void imageAttributes(DcmDataset& d, const Case& c, const char* instance, int planar,
                     const char* frames) {
    d.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
    d.putAndInsertString(DCM_SOPInstanceUID, instance);
    // samplesOf depends on the template's type, so the call is looked up through its argument when
    // the template is instantiated. That lets Jpeg2000Case use this function although its own
    // samplesOf is declared further down.
    d.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(samplesOf(c)));
    d.putAndInsertString(DCM_PhotometricInterpretation, c.photometric);
    if (samplesOf(c) == 3) d.putAndInsertUint16(DCM_PlanarConfiguration, Uint16(planar));
    d.putAndInsertString(DCM_NumberOfFrames, frames);
    d.putAndInsertUint16(DCM_Rows, Rows);
    d.putAndInsertUint16(DCM_Columns, Columns);
    d.putAndInsertUint16(DCM_BitsAllocated, Uint16(c.bitsAllocated));
    d.putAndInsertUint16(DCM_BitsStored, Uint16(c.bitsStored));
    // The stored bits sit at the low end of the allocated ones, so 12 bits in 16 have high bit 11.
    d.putAndInsertUint16(DCM_HighBit, Uint16(c.bitsStored - 1));
    d.putAndInsertUint16(DCM_PixelRepresentation, c.isSigned ? 1 : 0);
}

// For 12 stored bits the two functions give 0 to 4095 unsigned and -2048 to 2047 signed. The
// arithmetic is 64 bits wide because 1 << 31, which signed 32-bit samples need, does not fit an
// int.
long long storedMin(const Encoding& e) { return e.isSigned ? -(1ll << (e.bitsStored - 1)) : 0; }
long long storedMax(const Encoding& e) {
    return e.isSigned ? (1ll << (e.bitsStored - 1)) - 1 : (1ll << e.bitsStored) - 1;
}

// The written value of a sample: spread over the stored range, but never its
// ends, so that a background taken from the range would show.
long long writtenValue(const Encoding& e, int frame, int pixel, int sample) {
    // The palette indices written run from 1 to 250, so neither end of the table is used.
    if (isPalette(e)) return 1 + (pixel * 37 + frame * 11 + 5) % 250;
    // Ten values are left out of the range and the rest shifted up by 5: 8 bits unsigned give a
    // span of 245 and values from 5 to 249. Deep samples are held to about a million different
    // values.
    const long long span = std::min<long long>(storedMax(e) - storedMin(e) - 10, 1000003);
    return storedMin(e) + 5 + (pixel * 7919ll + sample * 104729ll + frame * 31ll) % span;
}

// The palette: three different ramps, darkest at none of its ends.
Uint16 paletteEntry(int channel, int index) {
    const int v[3] = {(index * 97) % 256, (index * 53 + 40) % 256, (255 - index + 17) % 256};
    // The factor 257 spreads 8 bits over 16 without a gap at the top: 255 * 257 = 65535.
    return static_cast<Uint16>(v[channel] * 257);
}
// Integer luminance with weights that add up to 1000; the 500 rounds to nearest. White keeps its
// value: (255 * 1000 + 500) / 1000 = 255. expectedGray uses it for both RGB samples and 16-bit
// palette entries.
int luminance(long long r, long long g, long long b) {
    return static_cast<int>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

void registerEncoders() {
    // The static initialiser runs once per process, however many tests call this. The codec
    // registration is global, which encodeLossy below has to respect when it swaps the JPEG
    // encoders.
    static const bool registered = [] {
        DcmRLEEncoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        DJLSEncoderRegistration::registerCodecs();
        return true;
    }();
    (void)registered;
}

// The values in file order: frame by frame, then as the planar
// configuration lays them out.
std::vector<Uint8> layOut(const Encoding& e, const std::vector<long long>& samples) {
    const int spp = samplesOf(e);
    const std::size_t bytes = e.bitsAllocated / 8;
    const std::size_t plane = Rows * Columns;
    std::vector<Uint8> out(samples.size() * bytes);
    for (int f = 0; f < Frames; ++f)
        for (std::size_t p = 0; p < plane; ++p)
            for (int s = 0; s < spp; ++s) {
                const std::size_t interleaved = (f * plane + p) * spp + s;
                // The input is interleaved whatever the layout written. With planes of 480 pixels
                // the second sample of pixel 0 goes to index 480 by plane and to index 1
                // otherwise.
                const std::size_t at = f * plane * spp + (e.planar ? s * plane + p : p * spp + s);
                // Narrowing to 32 bits keeps the two's complement pattern, so -5 in 16 bits is
                // written as FB FF, low byte first.
                const auto v = static_cast<std::uint32_t>(samples[interleaved]);
                for (std::size_t i = 0; i < bytes; ++i) out[at * bytes + i] = Uint8(v >> (8 * i));
            }
    return out;
}

// Every sample written, pixel by pixel with samples interleaved.
std::vector<long long> written(const Encoding& e) {
    // The same order as the interleaved index in layOut: frame, pixel, sample. The tests index the
    // result with it too.
    std::vector<long long> out;
    for (int f = 0; f < Frames; ++f)
        for (int p = 0; p < Rows * Columns; ++p)
            for (int s = 0; s < samplesOf(e); ++s) out.push_back(writtenValue(e, f, p, s));
    return out;
}

void putPixels(DcmDataset& d, const Encoding& e, const std::vector<Uint8>& bytes) {
    // Samples of 16 and 32 bits both go in as 16-bit words, hence the size halved; a 32-bit sample
    // takes two words, the low one first.
    if (e.bitsAllocated == 8)
        ASSERT_TRUE(d.putAndInsertUint8Array(DCM_PixelData, bytes.data(), bytes.size()).good());
    else
        ASSERT_TRUE(d.putAndInsertUint16Array(DCM_PixelData,
                                              reinterpret_cast<const Uint16*>(bytes.data()),
                                              bytes.size() / 2)
                        .good());
}

// Writes the encoding's file and loads it again, as the program would get it.
void makeFile(const Encoding& e, const std::string& path, const std::vector<long long>& samples,
              DcmFileFormat& loaded) {
    // Builds the file in a fixed order: the attributes and palette first, then the native pixels,
    // then the compression, whose codecs read the attributes to know what the pixels are. loaded
    // ends up with the data set read back from disk, which holds the stored encoding alone and not
    // the native pixels it was made from.
    registerEncoders();
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    imageAttributes(d, e, "1.2.826.0.1.3680043.2.1143.77.1", e.planar,
                    std::to_string(Frames).c_str());
    d.putAndInsertString(DCM_PatientName, "Doe^Jane");
    // Two windows; the encoding test expects the first of them, 40 and 400.
    d.putAndInsertString(DCM_WindowCenter, "40\\50");
    d.putAndInsertString(DCM_WindowWidth, "400\\500");
    if (isPalette(e)) {
        // 256 entries, the first for index 0, 16 bits each.
        const Uint16 descriptor[3] = {256, 0, 16};
        const DcmTagKey descriptors[3] = {DCM_RedPaletteColorLookupTableDescriptor,
                                          DCM_GreenPaletteColorLookupTableDescriptor,
                                          DCM_BluePaletteColorLookupTableDescriptor};
        const DcmTagKey data[3] = {DCM_RedPaletteColorLookupTableData,
                                   DCM_GreenPaletteColorLookupTableData,
                                   DCM_BluePaletteColorLookupTableData};
        for (int c = 0; c < 3; ++c) {
            std::vector<Uint16> lut(256);
            for (int i = 0; i < 256; ++i) lut[i] = paletteEntry(c, i);
            ASSERT_TRUE(d.putAndInsertUint16Array(descriptors[c], descriptor, 3).good());
            ASSERT_TRUE(d.putAndInsertUint16Array(data[c], lut.data(), 256).good());
        }
    }
    putPixels(d, e, layOut(e, samples));
    if (DcmXfer(e.xfer).isEncapsulated()) {
        // Predictor 1 without point transform, the one predictor that the SV1 syntax allows; for
        // JPEG-LS a deviation of 0, so both are lossless. RLE takes no parameter and gets null.
        const DJ_RPLossless jpeg(1, 0);
        const DJLSRepresentationParameter jpegLs(0, OFTrue);
        const DcmRepresentationParameter* parameter = nullptr;
        if (e.xfer == EXS_JPEGProcess14 || e.xfer == EXS_JPEGProcess14SV1) parameter = &jpeg;
        if (e.xfer == EXS_JPEGLSLossless) parameter = &jpegLs;
        ASSERT_TRUE(d.chooseRepresentation(e.xfer, parameter).good());
        ASSERT_TRUE(d.canWriteXfer(e.xfer));
    }
    ASSERT_TRUE(file.saveFile(path.c_str(), e.xfer).good());
    ASSERT_TRUE(loaded.loadFile(path.c_str()).good());
}

// A file's samples decoded, pixel by pixel with samples interleaved.
std::vector<long long> samplesIn(const Encoding& e, DcmDataset& d) {
    // Decodes first and reads Planar Configuration afterwards, because a codec may lay the decoded
    // samples out differently and rewrite the attribute. The position below follows this value and
    // not the one in e.
    EXPECT_TRUE(d.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    Uint16 planar = 0;
    d.findAndGetUint16(DCM_PlanarConfiguration, planar);
    DcmElement* element = nullptr;
    EXPECT_TRUE(d.findAndGetElement(DCM_PixelData, element).good());
    const Uint8* bytes = nullptr;
    // The value is reached through the accessor that fits its VR; both pointers go into memory the
    // element owns, so the bytes are used before the data set changes.
    if (element->getVR() == EVR_OW) {
        Uint16* words = nullptr;
        element->getUint16Array(words);
        bytes = reinterpret_cast<const Uint8*>(words);
    } else {
        Uint8* values = nullptr;
        element->getUint8Array(values);
        bytes = values;
    }
    const int spp = samplesOf(e);
    const std::size_t size = e.bitsAllocated / 8, plane = Rows * Columns;
    std::vector<long long> out;
    for (int f = 0; f < Frames; ++f)
        for (std::size_t p = 0; p < plane; ++p)
            for (int s = 0; s < spp; ++s) {
                const std::size_t at = f * plane * spp + (planar ? s * plane + p : p * spp + s);
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < size; ++i)
                    v |= std::uint32_t(bytes[at * size + i]) << (8 * i);
                // Keeps the stored bits and then extends the sign by hand. With 12 signed bits the
                // pattern FFB is 4091; its bit 11 is set, so 4096 is taken off and -5 remains.
                long long value = v & ((1ull << e.bitsStored) - 1);
                if (e.isSigned && (value >> (e.bitsStored - 1)) & 1) value -= 1ll << e.bitsStored;
                out.push_back(value);
            }
    return out;
}

// What the check should show for a written pixel.
int expectedGray(const Encoding& e, const std::vector<long long>& s, std::size_t pixel) {
    // For YBR_FULL the first sample is the luminance already, so it takes the same path as
    // monochrome. A palette index is looked up first, which makes its gray a 16-bit value.
    const int spp = samplesOf(e);
    const std::string p = e.photometric;
    if (p == "RGB") return luminance(s[pixel * 3], s[pixel * 3 + 1], s[pixel * 3 + 2]);
    if (isPalette(e))
        return luminance(paletteEntry(0, int(s[pixel])), paletteEntry(1, int(s[pixel])),
                         paletteEntry(2, int(s[pixel])));
    return static_cast<int>(s[pixel * spp]);
}

// The background a blank should leave, sample by sample.
std::vector<long long> background(const Encoding& e, const std::vector<long long>& s, int frame) {
    const std::string p = e.photometric;
    const std::size_t plane = Rows * Columns;
    // Colour goes to black: all zero in RGB, and zero luminance with both chroma samples at their
    // middle, 128 for 8 bits, in YBR_FULL.
    if (p == "RGB") return {0, 0, 0};
    if (p == "YBR_FULL") return {0, 1ll << (e.bitsStored - 1), 1ll << (e.bitsStored - 1)};
    if (isPalette(e)) {
        // The index whose entry has the least luminance; on a tie the strict comparison keeps the
        // lowest index.
        int darkest = 0;
        for (int i = 1; i < 256; ++i)
            if (luminance(paletteEntry(0, i), paletteEntry(1, i), paletteEntry(2, i)) <
                luminance(paletteEntry(0, darkest), paletteEntry(1, darkest),
                          paletteEntry(2, darkest)))
                darkest = i;
        return {darkest};
    }
    // Monochrome takes the darkest value the frame itself holds, which is the largest where
    // MONOCHROME1 shows high values as dark. It is worked out frame by frame, so the two frames
    // can have different backgrounds.
    const auto first = s.begin() + frame * plane, last = first + plane;
    return {p == "MONOCHROME1" ? *std::max_element(first, last) : *std::min_element(first, last)};
}

class EncodingTest : public ::testing::TestWithParam<Encoding> {
  protected:
    TempDir dir;
};

// Follows a file through open, gray, blank, commit and saving, then loads the result and compares
// it sample by sample. The first frame, untouched, shows that a blank stays in its own frame.
TEST_P(EncodingTest, ReadsBlanksAndPutsBackOnlyTheBoxOfTheSecondFrame) {
    const Encoding& e = GetParam();
    const std::vector<long long> samples = written(e);
    DcmFileFormat file;
    ASSERT_NO_FATAL_FAILURE(makeFile(e, dir.str() + "/in.dcm", samples, file));

    std::unique_ptr<PixelFrames> frames;
    // open reports through its result and hands the object over in frames, so the result is
    // asserted before the pointer is first used.
    const OFCondition opened = PixelFrames::open(*file.getDataset(), frames);
    ASSERT_TRUE(opened.good()) << opened.text();
    ASSERT_EQ(frames->frameCount(), std::size_t(Frames));
    EXPECT_EQ(frames->rows(), Rows);
    EXPECT_EQ(frames->columns(), Columns);
    const std::size_t plane = Rows * Columns;
    for (int f = 0; f < Frames; ++f) {
        const pixels::GrayFrame gray = frames->gray(f);
        ASSERT_EQ(gray.width, Columns);
        ASSERT_EQ(gray.height, Rows);
        ASSERT_EQ(gray.values.size(), plane);
        EXPECT_EQ(gray.inverted, std::string(e.photometric) == "MONOCHROME1");
        EXPECT_TRUE(gray.hasWindow);
        EXPECT_EQ(gray.windowCenter, 40);
        EXPECT_EQ(gray.windowWidth, 400);
        // A palette's grays come from the table's entries and not from the stored indices, so the
        // stored range says nothing about them.
        if (!isPalette(e)) {
            EXPECT_EQ(gray.storedMin, samplesOf(e) == 3 ? 0 : storedMin(e));
            EXPECT_EQ(gray.storedMax, storedMax(e));
        }
        // Differences are counted and reported once per frame; an expectation in the loop could
        // print up to 480 failures.
        int wrong = 0;
        for (std::size_t p = 0; p < plane; ++p)
            wrong += gray.values[p] != expectedGray(e, samples, f * plane + p);
        EXPECT_EQ(wrong, 0) << "frame " << f;
    }
    EXPECT_FALSE(frames->changed());

    // The job may replace identifying attributes between open and commit.
    file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "2.25.1234");
    // Covers columns 3 to 7 and rows 4 to 9, 30 of the frame's 480 pixels. Frame numbers start at
    // 0, so 1 is the second frame.
    const Box box{3, 4, 5, 6};
    frames->blank(1, box);
    EXPECT_TRUE(frames->changed());
    const OFCondition committed = frames->commit();
    ASSERT_TRUE(committed.good()) << committed.text();
    const std::string out = dir.str() + "/out.dcm";
    ASSERT_TRUE(file.saveFile(out.c_str(), e.xfer).good());

    DcmFileFormat reloaded;
    ASSERT_TRUE(reloaded.loadFile(out.c_str()).good());
    EXPECT_EQ(reloaded.getDataset()->getOriginalXfer(), e.xfer);
    OFString instance;
    reloaded.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, instance);
    EXPECT_EQ(instance, "2.25.1234");
    const std::vector<long long> after = samplesIn(e, *reloaded.getDataset());
    ASSERT_EQ(after.size(), samples.size());
    // Taken from frame 1 as written: the monochrome background depends on the frame's own values.
    const std::vector<long long> fill = background(e, samples, 1);
    const int spp = samplesOf(e);
    int wrong = 0;
    for (int f = 0; f < Frames; ++f)
        for (int y = 0; y < Rows; ++y)
            for (int x = 0; x < Columns; ++x)
                for (int s = 0; s < spp; ++s) {
                    // Half-open on both axes: column 8 and row 10 are already outside.
                    const bool inBox = f == 1 && x >= box.x && x < box.x + box.width &&
                                       y >= box.y && y < box.y + box.height;
                    const std::size_t at = (f * plane + y * Columns + x) * spp + s;
                    wrong += after[at] != (inBox ? fill[s] : samples[at]);
                }
    EXPECT_EQ(wrong, 0);
}

// Reading, a blank that covers nothing and a search for unused bits must leave no trace: the whole
// file, header included, is compared with the one opened.
TEST_P(EncodingTest, CommitWithoutChangeKeepsEveryByte) {
    const Encoding& e = GetParam();
    DcmFileFormat file;
    const std::string in = dir.str() + "/in.dcm";
    ASSERT_NO_FATAL_FAILURE(makeFile(e, in, written(e), file));
    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(*file.getDataset(), frames).good());
    for (int f = 0; f < Frames; ++f) frames->gray(f);
    frames->blank(0, Box{Columns, 0, 4, 4});  // wholly outside: nothing to blank
    // No sample has bits set beyond its stored ones, apart from the sign extension of signed
    // values, which is not to be cleared.
    EXPECT_FALSE(frames->clearUnusedBits());
    EXPECT_FALSE(frames->changed());
    ASSERT_TRUE(frames->commit().good());
    const std::string out = dir.str() + "/out.dcm";
    ASSERT_TRUE(file.saveFile(out.c_str(), e.xfer).good());
    EXPECT_TRUE(testing_support::readBytes(in) == testing_support::readBytes(out));
}

// The fragments of a data set's encapsulated pixel data, the offset table
// first.
std::vector<std::vector<Uint8>> fragmentsOf(DcmDataset& d, E_TransferSyntax xfer) {
    // Returns an empty list when the pixel data is missing, is not held in xfer at the moment, or
    // cannot be read, so a test has to check the size before it indexes. The bytes are copied and
    // outlive a later commit. Frames start at index 1, after the offset table.
    std::vector<std::vector<Uint8>> fragments;
    DcmElement* element = nullptr;
    if (d.findAndGetElement(DCM_PixelData, element).bad()) return fragments;
    auto* pixel = static_cast<DcmPixelData*>(element);
    E_TransferSyntax current = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    // The pixel data can hold several representations; this asks for the one that is current, and
    // gives its parameter for finding the sequence below.
    pixel->getCurrentRepresentationKey(current, parameter);
    DcmPixelSequence* sequence = nullptr;
    if (current != xfer || pixel->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() ||
        !sequence)
        return fragments;
    for (unsigned long i = 0; i < sequence->card(); ++i) {
        DcmPixelItem* item = nullptr;
        Uint8* bytes = nullptr;
        if (sequence->getItem(item, i).bad()) return {};
        item->getUint8Array(bytes);
        fragments.emplace_back(bytes, bytes + item->getLength());
    }
    return fragments;
}

// A compressed frame left as it was keeps the fragment it was stored in,
// byte for byte, even where the codec would encode it otherwise (here: two
// bytes of padding after its end); only the blanked frame's is new, and the
// offset table follows.
class CompressedTest : public EncodingTest {};

TEST_P(CompressedTest, AFrameLeftAsItWasKeepsItsStoredFragment) {
    const Encoding& e = GetParam();
    DcmFileFormat made;
    ASSERT_NO_FATAL_FAILURE(makeFile(e, dir.str() + "/made.dcm", written(e), made));
    {
        DcmElement* element = nullptr;
        ASSERT_TRUE(made.getDataset()->findAndGetElement(DCM_PixelData, element).good());
        DcmPixelSequence* sequence = nullptr;
        ASSERT_TRUE(static_cast<DcmPixelData*>(element)
                        ->getEncapsulatedRepresentation(e.xfer, nullptr, sequence)
                        .good());
        ASSERT_EQ(sequence->card(), static_cast<unsigned long>(Frames + 1));
        DcmPixelItem* first = nullptr;
        ASSERT_TRUE(sequence->getItem(first, 1).good());
        Uint8* bytes = nullptr;
        first->getUint8Array(bytes);
        // The bytes are copied before putUint8Array replaces the value they point into. Two zero
        // bytes keep the length even, as DICOM asks.
        std::vector<Uint8> padded(bytes, bytes + first->getLength());
        padded.push_back(0);
        padded.push_back(0);
        ASSERT_TRUE(first->putUint8Array(padded.data(), padded.size()).good());
        DcmPixelItem* table = nullptr;
        ASSERT_TRUE(sequence->getItem(table, 0).good());
        DcmOffsetList sizes;
        for (unsigned long i = 1; i < sequence->card(); ++i) {
            DcmPixelItem* item = nullptr;
            sequence->getItem(item, i);
            // An offset counts the 8 bytes of tag and length in front of a fragment as well. The
            // first fragment has grown by two bytes, so the table is built again.
            sizes.push_back(item->getLength() + 8);
        }
        // An encoder may leave the table empty, which is valid; it then stays empty.
        if (table->getLength() > 0) {
            ASSERT_TRUE(table->createOffsetTable(sizes).good());
        }
    }
    const std::string in = dir.str() + "/in.dcm";
    // Saved and loaded again, so that PixelFrames meets the padded fragment as the file's own and
    // no native pixels are at hand.
    ASSERT_TRUE(made.saveFile(in.c_str(), e.xfer).good());
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(in.c_str()).good());
    const std::vector<std::vector<Uint8>> before = fragmentsOf(*file.getDataset(), e.xfer);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(Frames + 1));

    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(*file.getDataset(), frames).good());
    frames->blank(1, Box{3, 4, 5, 6});
    ASSERT_TRUE(frames->commit().good());
    const std::string out = dir.str() + "/out.dcm";
    ASSERT_TRUE(file.saveFile(out.c_str(), e.xfer).good());
    DcmFileFormat reloaded;
    ASSERT_TRUE(reloaded.loadFile(out.c_str()).good());
    const std::vector<std::vector<Uint8>> after = fragmentsOf(*reloaded.getDataset(), e.xfer);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after[1] == before[1]) << "the first frame's fragment was encoded again";
    EXPECT_FALSE(after[2] == before[2]) << "the blanked frame kept its old fragment";
    if (!before[0].empty()) {
        ASSERT_EQ(after[0].size(), 4u * Frames);
        // The second entry, little endian. The top byte is widened to 32 unsigned bits first, as
        // shifting an int by 24 could run into its sign bit.
        const Uint32 second = after[0][4] | after[0][5] << 8 | after[0][6] << 16 |
                              static_cast<Uint32>(after[0][7]) << 24;
        // Offsets count from the first byte after the table, so the second frame begins after the
        // first fragment and its 8-byte item header.
        EXPECT_EQ(second, after[1].size() + 8);
    }
    // And it decodes to what was written, the box blanked.
    std::unique_ptr<PixelFrames> again;
    ASSERT_TRUE(PixelFrames::open(*reloaded.getDataset(), again).good());
    // frames still answers after commit and holds the blanked pixels, so it serves as the
    // reference for the file read back.
    EXPECT_EQ(again->gray(0).values, frames->gray(0).values);
    EXPECT_EQ(again->gray(1).values, frames->gray(1).values);
}

// Each row runs through the encoding tests, and the rows with an encapsulated transfer syntax
// through the fragment test as well. Between them they cover 8, 16 and 32 allocated bits, both
// signs, both planar layouts and both byte orders.
const Encoding Encodings[] = {
    {"Native8", 8, 8, false, "MONOCHROME2", 0, EXS_LittleEndianExplicit},
    {"Native12In16", 16, 12, false, "MONOCHROME2", 0, EXS_LittleEndianExplicit},
    {"Native16Signed", 16, 16, true, "MONOCHROME2", 0, EXS_LittleEndianExplicit},
    {"Native16Monochrome1", 16, 14, false, "MONOCHROME1", 0, EXS_LittleEndianImplicit},
    {"Native32", 32, 24, false, "MONOCHROME2", 0, EXS_LittleEndianExplicit},
    {"Native32Signed", 32, 32, true, "MONOCHROME2", 0, EXS_LittleEndianExplicit},
    {"NativeBigEndian16", 16, 16, false, "MONOCHROME2", 0, EXS_BigEndianExplicit},
    {"NativeDeflated", 16, 12, true, "MONOCHROME2", 0, EXS_DeflatedLittleEndianExplicit},
    {"NativeRgb", 8, 8, false, "RGB", 0, EXS_LittleEndianExplicit},
    {"NativeRgbByPlane", 8, 8, false, "RGB", 1, EXS_LittleEndianExplicit},
    {"NativeRgb16ByPlane", 16, 16, false, "RGB", 1, EXS_LittleEndianExplicit},
    {"NativeYbrFull", 8, 8, false, "YBR_FULL", 0, EXS_LittleEndianExplicit},
    {"NativeYbrFullByPlane", 8, 8, false, "YBR_FULL", 1, EXS_LittleEndianExplicit},
    {"NativePalette", 8, 8, false, "PALETTE COLOR", 0, EXS_LittleEndianExplicit},
    {"Rle8", 8, 8, false, "MONOCHROME2", 0, EXS_RLELossless},
    {"Rle16Signed", 16, 16, true, "MONOCHROME2", 0, EXS_RLELossless},
    {"RleMonochrome1", 16, 12, false, "MONOCHROME1", 0, EXS_RLELossless},
    {"RleRgb", 8, 8, false, "RGB", 0, EXS_RLELossless},
    {"RlePalette", 8, 8, false, "PALETTE COLOR", 0, EXS_RLELossless},
    {"JpegLossless8", 8, 8, false, "MONOCHROME2", 0, EXS_JPEGProcess14},
    {"JpegLosslessSv1_12", 16, 12, false, "MONOCHROME2", 0, EXS_JPEGProcess14SV1},
    {"JpegLosslessSv1_16", 16, 16, false, "MONOCHROME2", 0, EXS_JPEGProcess14SV1},
    {"JpegLosslessSv1Rgb", 8, 8, false, "RGB", 0, EXS_JPEGProcess14SV1},
    {"JpegLs8", 8, 8, false, "MONOCHROME2", 0, EXS_JPEGLSLossless},
    {"JpegLs16", 16, 16, false, "MONOCHROME2", 0, EXS_JPEGLSLossless},
};

INSTANTIATE_TEST_SUITE_P(PixelFrames, EncodingTest, ::testing::ValuesIn(Encodings),
                         [](const auto& info) { return std::string(info.param.name); });

// Chooses by transfer syntax, so a new compressed row in the table above is picked up without
// being listed here.
std::vector<Encoding> compressedEncodings() {
    std::vector<Encoding> compressed;
    for (const Encoding& e : Encodings)
        if (DcmXfer(e.xfer).isEncapsulated()) compressed.push_back(e);
    return compressed;
}

INSTANTIATE_TEST_SUITE_P(PixelFrames, CompressedTest, ::testing::ValuesIn(compressedEncodings()),
                         [](const auto& info) { return std::string(info.param.name); });

// JPEG 2000: each frame's codestream made here (lossless with the program's
// own encoder, lossy with OpenJPEG directly) and put into the file's
// fragments as a writer would.
struct Jpeg2000Case {
    const char* name;
    int bitsAllocated;
    int bitsStored;
    bool isSigned;
    const char* photometric;
    E_TransferSyntax xfer;
    bool lossy;  // the 9/7 wavelet at a rate
    // Above 1 the fragments have to be joined to frames: with offsetTable the table says where a
    // frame starts, without it the start of a codestream is what tells them apart.
    int fragmentsPerFrame;
    bool offsetTable;
    // Photometric Interpretation once the second frame is blanked. It differs from photometric in
    // one row: YBR_ICT becomes YBR_RCT, since the frames are encoded again without loss.
    const char* photometricAfter;
};

void PrintTo(const Jpeg2000Case& c, std::ostream* os) { *os << c.name; }

// Here whatever is not monochrome has three samples, so YBR_RCT and YBR_ICT count as colour; the
// overload for Encoding takes the opposite default.
int samplesOf(const Jpeg2000Case& c) {
    return std::string(c.photometric) == "MONOCHROME1" ||
                   std::string(c.photometric) == "MONOCHROME2"
               ? 1
               : 3;
}

pixels::Jpeg2000Image jpeg2000Frame(const Jpeg2000Case& c, int frame) {
    pixels::Jpeg2000Image image;
    image.width = Columns;
    image.height = Rows;
    image.components = samplesOf(c);
    image.precision = c.bitsStored;
    image.isSigned = c.isSigned;
    // The colour samples are RGB whatever the name says; a name that begins with YBR_ asks the
    // codec to transform them itself.
    image.colourTransform = std::string(c.photometric).rfind("YBR_", 0) == 0;
    const long long low = c.isSigned ? -(1ll << (c.bitsStored - 1)) : 0;
    // Leaves out the ends of the range as writtenValue does: 8 bits unsigned give 5 to 250.
    const long long span = (1ll << c.bitsStored) - 10;
    for (int p = 0; p < Rows * Columns; ++p)
        for (int s = 0; s < image.components; ++s)
            image.samples.push_back(static_cast<std::int32_t>(
                low + 5 + (p * 7919ll + s * 104729ll + frame * 31ll) % span));
    return image;
}

std::vector<Uint8> jpeg2000Codestream(const Jpeg2000Case& c, const pixels::Jpeg2000Image& image) {
    std::vector<Uint8> codestream;
    if (c.lossy) {
        testing_support::OpenJpegOptions lossy;
        lossy.irreversible = true;
        lossy.rate = 10;
        codestream = testing_support::encodeWithOpenJpeg(image, lossy);
    } else {
        EXPECT_TRUE(pixels::encodeJpeg2000Lossless(image, codestream).good());
    }
    // A DICOM fragment has an even length; the padding byte follows the end of the codestream. It
    // is part of what the tests later compare byte for byte.
    if (codestream.size() % 2) codestream.push_back(0);
    return codestream;
}

// Every frame's codestream, in order.
std::vector<std::vector<Uint8>> jpeg2000Codestreams(const Jpeg2000Case& c) {
    std::vector<std::vector<Uint8>> codestreams;
    for (int f = 0; f < Frames; ++f)
        codestreams.push_back(jpeg2000Codestream(c, jpeg2000Frame(c, f)));
    return codestreams;
}

// Each frame's codestream in `fragmentsPerFrame` fragments, the offset table
// filled or empty.
void putJpeg2000(DcmDataset& d, E_TransferSyntax xfer,
                 const std::vector<std::vector<Uint8>>& codestreams, int fragmentsPerFrame,
                 bool offsetTable) {
    // remove hands the element back to its caller, or null if there is none, and deleting null
    // does nothing.
    delete d.remove(DCM_PixelData);
    auto* pixelData = new DcmPixelData(DCM_PixelData);
    auto* sequence = new DcmPixelSequence(DcmTag(DCM_PixelSequenceTag));
    auto* table = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    // The offset table is the first item of the sequence even when it stays empty.
    sequence->insert(table);
    DcmOffsetList sizes;
    for (const std::vector<Uint8>& codestream : codestreams) {
        std::size_t at = 0;
        Uint32 size = 0;
        for (int i = 0; i < fragmentsPerFrame; ++i) {
            // Ends the inner fragments on an even byte and gives the last one the rest: 502 bytes
            // in three become 166, 166 and 170.
            const std::size_t end =
                i + 1 == fragmentsPerFrame
                    ? codestream.size()
                    : (at + codestream.size() / fragmentsPerFrame) & ~std::size_t(1);
            auto* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
            fragment->putUint8Array(codestream.data() + at, end - at);
            sequence->insert(fragment);
            // Adds up the frame's fragments with their 8-byte item headers, because the table has
            // one offset a frame, whatever the number of fragments.
            size += static_cast<Uint32>(end - at + 8);
            at = end;
        }
        sizes.push_back(size);
    }
    if (offsetTable) {
        ASSERT_TRUE(table->createOffsetTable(sizes).good());
    }
    // The pixel data takes over the sequence here and the data set takes over the pixel data
    // below, which is why neither is deleted.
    pixelData->putOriginalRepresentation(xfer, nullptr, sequence);
    ASSERT_TRUE(d.insert(pixelData).good());
}

// frames can contradict the number of codestreams put in, which the refusal test uses.
void jpeg2000Attributes(DcmDataset& d, const Jpeg2000Case& c, const char* frames = "2") {
    imageAttributes(d, c, "1.2.826.0.1.3680043.2.1143.77.2", 0, frames);
    // These record an earlier lossy step; the frames test expects them unchanged after a lossless
    // encoding, as the loss stays in the pixels.
    if (c.lossy) {
        d.putAndInsertString(DCM_LossyImageCompression, "01");
        d.putAndInsertString(DCM_LossyImageCompressionRatio, "10");
        d.putAndInsertString(DCM_LossyImageCompressionMethod, "ISO_15444_1");
    }
}

// The codestream of each frame: its fragments from one that starts with SOC
// and SIZ up to the next.
std::vector<std::vector<Uint8>> codestreamsOf(const std::vector<std::vector<Uint8>>& fragments) {
    std::vector<std::vector<Uint8>> frames;
    // Starts after the offset table. The first fragment opens a frame whatever it begins with, so
    // back() has something to refer to; a later fragment without the two markers continues the
    // frame before it.
    for (std::size_t i = 1; i < fragments.size(); ++i) {
        const std::vector<Uint8>& f = fragments[i];
        if (frames.empty() ||
            (f.size() >= 4 && f[0] == 0xFF && f[1] == 0x4F && f[2] == 0xFF && f[3] == 0x51))
            frames.emplace_back();
        frames.back().insert(frames.back().end(), f.begin(), f.end());
    }
    return frames;
}

pixels::Jpeg2000Image decoded(const std::vector<Uint8>& codestream) {
    pixels::Jpeg2000Image image;
    const OFCondition result = pixels::decodeJpeg2000(codestream.data(), codestream.size(), image);
    // Notes a failure but still returns an image, so a caller goes on with whatever the decoder
    // left.
    EXPECT_TRUE(result.good()) << result.text();
    return image;
}

std::string stringOf(DcmDataset& d, const DcmTagKey& tag) {
    // A failed lookup gives (none), so that a test can expect an attribute to be absent with the
    // same comparison.
    OFString value;
    return d.findAndGetOFString(tag, value).good() ? value.c_str() : "(none)";
}

class Jpeg2000FramesTest : public ::testing::TestWithParam<Jpeg2000Case> {
  protected:
    TempDir dir;
};

TEST_P(Jpeg2000FramesTest, ReadsBlanksAndEncodesAgainOnlyTheBoxOfTheSecondFrame) {
    const Jpeg2000Case& c = GetParam();
    const int spp = samplesOf(c);
    std::vector<std::vector<Uint8>> codestreams = jpeg2000Codestreams(c);
    // What each frame holds: as written, or as the lossy codestream gives it.
    std::vector<pixels::Jpeg2000Image> source;
    // The reference is what the codestreams decode to, not what went into them: for a lossy case
    // these differ, and the file holds nothing else.
    for (const std::vector<Uint8>& codestream : codestreams) source.push_back(decoded(codestream));
    ASSERT_EQ(source[0].reversible, !c.lossy);
    {
        DcmFileFormat made;
        jpeg2000Attributes(*made.getDataset(), c);
        ASSERT_NO_FATAL_FAILURE(putJpeg2000(*made.getDataset(), c.xfer, codestreams,
                                            c.fragmentsPerFrame, c.offsetTable));
        ASSERT_TRUE(made.saveFile((dir.str() + "/in.dcm").c_str(), c.xfer).good());
    }
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((dir.str() + "/in.dcm").c_str()).good());
    const std::vector<std::vector<Uint8>> before = fragmentsOf(*file.getDataset(), c.xfer);
    // One more than the fragments, for the offset table: three fragments a frame make 7.
    ASSERT_EQ(before.size(), std::size_t(Frames * c.fragmentsPerFrame + 1));

    std::unique_ptr<PixelFrames> frames;
    const OFCondition opened = PixelFrames::open(*file.getDataset(), frames);
    ASSERT_TRUE(opened.good()) << opened.text();
    ASSERT_EQ(frames->frameCount(), std::size_t(Frames));
    const std::size_t plane = Rows * Columns;
    for (int f = 0; f < Frames; ++f) {
        const pixels::GrayFrame gray = frames->gray(f);
        ASSERT_EQ(gray.values.size(), plane);
        EXPECT_EQ(gray.inverted, std::string(c.photometric) == "MONOCHROME1");
        int wrong = 0;
        for (std::size_t p = 0; p < plane; ++p) {
            const std::vector<std::int32_t>& s = source[f].samples;
            wrong += gray.values[p] !=
                     (spp == 3 ? luminance(s[p * 3], s[p * 3 + 1], s[p * 3 + 2]) : s[p]);
        }
        EXPECT_EQ(wrong, 0) << "frame " << f;
    }
    EXPECT_FALSE(frames->clearUnusedBits());

    const Box box{3, 4, 5, 6};
    frames->blank(1, box);
    const OFCondition committed = frames->commit();
    ASSERT_TRUE(committed.good()) << committed.text();
    ASSERT_TRUE(file.saveFile((dir.str() + "/out.dcm").c_str(), c.xfer).good());

    DcmFileFormat reloaded;
    ASSERT_TRUE(reloaded.loadFile((dir.str() + "/out.dcm").c_str()).good());
    DcmDataset& out = *reloaded.getDataset();
    EXPECT_EQ(out.getOriginalXfer(), c.xfer);
    EXPECT_EQ(stringOf(out, DCM_PhotometricInterpretation), c.photometricAfter);
    EXPECT_EQ(stringOf(out, DCM_LossyImageCompression), c.lossy ? "01" : "(none)");
    EXPECT_EQ(stringOf(out, DCM_LossyImageCompressionRatio), c.lossy ? "10" : "(none)");
    EXPECT_EQ(stringOf(out, DCM_LossyImageCompressionMethod), c.lossy ? "ISO_15444_1" : "(none)");

    const std::vector<std::vector<Uint8>> after = fragmentsOf(out, c.xfer);
    // Photometric Interpretation holds for the whole data set. A blanked frame encoded without
    // loss uses the reversible transform, so a YBR_ICT file cannot keep the attribute, and its
    // untouched frame has to be encoded again too. In the other rows that frame keeps its
    // fragments.
    const bool everyFrame = std::string(c.photometric) == "YBR_ICT";
    const std::size_t firstFrameFragments = everyFrame ? 1 : c.fragmentsPerFrame;
    // The table, the first frame's fragments and a single new one for the second frame. Three
    // fragments a frame go from 7 items to 5.
    ASSERT_EQ(after.size(), firstFrameFragments + 2);
    for (std::size_t i = 1; i <= firstFrameFragments && !everyFrame; ++i)
        EXPECT_TRUE(after[i] == before[i]) << "the first frame's fragment " << i << " changed";
    if (c.offsetTable) {
        ASSERT_EQ(after[0].size(), 4u * Frames);
        const Uint32 second = after[0][4] | after[0][5] << 8 | after[0][6] << 16 |
                              static_cast<Uint32>(after[0][7]) << 24;
        std::size_t firstSize = 0;
        // The second frame starts after all fragments of the first, each with its 8-byte item
        // header.
        for (std::size_t i = 1; i <= firstFrameFragments; ++i) firstSize += after[i].size() + 8;
        EXPECT_EQ(second, firstSize);
    } else {
        EXPECT_TRUE(after[0].empty());
    }

    const std::vector<std::vector<Uint8>> streams = codestreamsOf(after);
    ASSERT_EQ(streams.size(), std::size_t(Frames));
    // Stays 0 for colour, black in the decoded RGB of all three photometrics. For monochrome it is
    // the extreme of the second frame as decoded, which in a lossy case need not be the one before
    // compression.
    long long fill = 0;
    if (std::string(c.photometric) == "MONOCHROME2")
        fill = *std::min_element(source[1].samples.begin(), source[1].samples.end());
    if (std::string(c.photometric) == "MONOCHROME1")
        fill = *std::max_element(source[1].samples.begin(), source[1].samples.end());
    for (int f = 0; f < Frames; ++f) {
        const pixels::Jpeg2000Image image = decoded(streams[f]);
        // The untouched frame of the lossy gray row keeps its irreversible codestream, so this is
        // asked of the frames encoded again alone.
        if (f == 1 || everyFrame) {
            EXPECT_TRUE(image.reversible) << "frame " << f;
            EXPECT_EQ(image.colourTransform, spp == 3 && std::string(c.photometricAfter) != "RGB");
        }
        ASSERT_EQ(image.samples.size(), source[f].samples.size());
        int wrong = 0;
        for (int y = 0; y < Rows; ++y)
            for (int x = 0; x < Columns; ++x)
                for (int s = 0; s < spp; ++s) {
                    const bool inBox = f == 1 && x >= box.x && x < box.x + box.width &&
                                       y >= box.y && y < box.y + box.height;
                    const std::size_t at = (y * Columns + x) * spp + s;
                    // An exact comparison even for the lossy rows: encoding the decoded samples
                    // again without loss adds no second loss.
                    wrong += image.samples[at] != (inBox ? fill : source[f].samples[at]);
                }
        EXPECT_EQ(wrong, 0) << "frame " << f;
    }
}

// Rows 0, 1, 5 and 7 are used by position in the tests below, so new rows belong at the end.
const Jpeg2000Case Jpeg2000Cases[] = {
    {"Gray8", 8, 8, false, "MONOCHROME2", EXS_JPEG2000LosslessOnly, false, 1, true, "MONOCHROME2"},
    {"Gray12In16NoOffsetTable", 16, 12, false, "MONOCHROME2", EXS_JPEG2000LosslessOnly, false, 1,
     false, "MONOCHROME2"},
    {"Signed16", 16, 16, true, "MONOCHROME2", EXS_JPEG2000, false, 1, true, "MONOCHROME2"},
    {"Monochrome1", 16, 14, false, "MONOCHROME1", EXS_JPEG2000LosslessOnly, false, 1, false,
     "MONOCHROME1"},
    {"ColourRct", 8, 8, false, "YBR_RCT", EXS_JPEG2000LosslessOnly, false, 1, true, "YBR_RCT"},
    {"ColourRgb", 8, 8, false, "RGB", EXS_JPEG2000, false, 1, false, "RGB"},
    {"LossyGray", 16, 12, false, "MONOCHROME2", EXS_JPEG2000, true, 1, true, "MONOCHROME2"},
    {"LossyColourIct", 8, 8, false, "YBR_ICT", EXS_JPEG2000, true, 1, true, "YBR_RCT"},
    {"FramesInFragmentsByOffsetTable", 8, 8, false, "MONOCHROME2", EXS_JPEG2000LosslessOnly, false,
     3, true, "MONOCHROME2"},
    {"FramesInFragmentsByTheirStart", 16, 16, false, "MONOCHROME2", EXS_JPEG2000LosslessOnly, false,
     2, false, "MONOCHROME2"},
};

INSTANTIATE_TEST_SUITE_P(PixelFrames, Jpeg2000FramesTest, ::testing::ValuesIn(Jpeg2000Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixelFramesJpeg2000, ACodestreamThatDisagreesWithTheHeaderIsRefusedWithItsReason) {
    const Jpeg2000Case gray = Jpeg2000Cases[0];
    // The variants move away from 8-bit gray one step at a time: depth, then sign, and separately
    // the number of samples.
    Jpeg2000Case twelve = gray;
    twelve.bitsAllocated = 16;
    twelve.bitsStored = 12;
    Jpeg2000Case signedTwelve = twelve;
    signedTwelve.isSigned = true;
    Jpeg2000Case rgb = Jpeg2000Cases[5];
    const std::string name = DcmXfer(EXS_JPEG2000LosslessOnly).getXferName();
    // The header is built from one case and the codestreams from another; where the two agree,
    // damaged bytes or a wrong number of frames cause the refusal. The texts count frames from 1,
    // so the replaced second codestream is frame 2.
    struct Case {
        const char* name;
        Jpeg2000Case header;      // what the attributes say
        Jpeg2000Case codestream;  // what each frame's codestream holds
        const char* frames;
        std::vector<Uint8> damaged;  // instead of the second frame's codestream
        std::string reason;
    } cases[] = {
        {"Precision",
         twelve,
         Jpeg2000Case{gray},
         "2",
         {},
         "Pixel data in " + name +
             " whose frame 1 holds 8-bit unsigned samples where Bits Stored and Pixel "
             "Representation say 12-bit unsigned cannot be checked for text."},
        {"Sign",
         signedTwelve,
         twelve,
         "2",
         {},
         "Pixel data in " + name +
             " whose frame 1 holds 12-bit unsigned samples where Bits Stored and Pixel "
             "Representation say 12-bit signed cannot be checked for text."},
        {"Samples",
         gray,
         rgb,
         "2",
         {},
         "Pixel data in " + name +
             " whose frame 1 is 24 by 20 pixels of 3 samples, not as Columns, Rows and Samples per "
             "Pixel say cannot be checked for text."},
        {"Damaged", gray, gray, "2", std::vector<Uint8>{0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0, 0},
         "Pixel data in " + name +
             " whose frame 2 cannot be decoded (Invalid marker size) cannot be checked for text."},
        {"NotJpeg2000", gray, gray, "2", std::vector<Uint8>(16, 0x7f),
         "Pixel data in " + name +
             " whose frame 2 cannot be decoded (it starts with neither a codestream nor a JP2 "
             "signature) cannot be checked for text."},
        {"FramesNotToldApart",
         gray,
         gray,
         "3",
         {},
         "Pixel data in " + name +
             " of 3 frames in 2 fragments that cannot be told apart cannot be checked for text."},
    };
    for (const Case& k : cases) {
        std::vector<std::vector<Uint8>> codestreams = jpeg2000Codestreams(k.codestream);
        // One row's bytes begin with SOC and SIZ and then give a segment length of 0, so the
        // stream is recognised and fails in the decoder; the other's bytes have no JPEG 2000 start
        // at all.
        if (!k.damaged.empty()) codestreams[1] = k.damaged;
        DcmDataset d;
        jpeg2000Attributes(d, k.header, k.frames);
        // One fragment a frame and an empty offset table. The row with three frames in its header
        // therefore has two fragments to share among them, and they cannot be assigned.
        ASSERT_NO_FATAL_FAILURE(putJpeg2000(d, EXS_JPEG2000LosslessOnly, codestreams, 1, false));
        std::unique_ptr<PixelFrames> frames;
        const OFCondition result = PixelFrames::open(d, frames);
        ASSERT_TRUE(result.bad()) << k.name;
        EXPECT_EQ(std::string(result.text()), k.reason) << k.name;
        EXPECT_EQ(frames, nullptr);
    }
}

TEST(PixelFramesJpeg2000, CommitWithoutChangeKeepsEveryFragment) {
    // The row in which a real blank rewrites both frames and the photometric interpretation; with
    // nothing blanked both must stay, still lossy.
    const Jpeg2000Case& c = Jpeg2000Cases[7];
    std::vector<std::vector<Uint8>> codestreams = jpeg2000Codestreams(c);
    DcmDataset d;
    jpeg2000Attributes(d, c);
    ASSERT_NO_FATAL_FAILURE(putJpeg2000(d, c.xfer, codestreams, 1, true));
    const std::vector<std::vector<Uint8>> before = fragmentsOf(d, c.xfer);
    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(d, frames).good());
    frames->blank(0, Box{Columns, 0, 4, 4});  // wholly outside: nothing to blank
    EXPECT_FALSE(frames->changed());
    ASSERT_TRUE(frames->commit().good());
    EXPECT_TRUE(fragmentsOf(d, c.xfer) == before);
    EXPECT_EQ(stringOf(d, DCM_PhotometricInterpretation), "YBR_ICT");
}

// An extended offset table follows the fragments as they are after commit.
TEST(PixelFramesJpeg2000, TheExtendedOffsetTableFollowsTheNewFragments) {
    const Jpeg2000Case& c = Jpeg2000Cases[1];
    std::vector<std::vector<Uint8>> codestreams = jpeg2000Codestreams(c);
    DcmDataset d;
    jpeg2000Attributes(d, c);
    ASSERT_NO_FATAL_FAILURE(putJpeg2000(d, c.xfer, codestreams, 1, false));
    // 64-bit offsets from the first fragment's item, with the 8-byte header counted between the
    // frames, while the lengths are those of the bare codestreams. The basic table stays empty.
    const Uint64 offsets[] = {0, codestreams[0].size() + 8};
    const Uint64 lengths[] = {codestreams[0].size(), codestreams[1].size()};
    for (const auto& [tag, values] : {std::pair{DCM_ExtendedOffsetTable, offsets},
                                      std::pair{DCM_ExtendedOffsetTableLengths, lengths}}) {
        auto* element = new DcmOther64bitVeryLong(DcmTag(tag, EVR_OV));
        ASSERT_TRUE(element->putUint64Array(values, Frames).good());
        ASSERT_TRUE(d.insert(element).good());
    }
    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(d, frames).good());
    // Blanking the whole first frame leaves a flat image, which compresses to far fewer bytes, so
    // both the second offset and the first length have to move with it.
    frames->blank(0, Box{0, 0, Columns, Rows});
    ASSERT_TRUE(frames->commit().good());
    const std::vector<std::vector<Uint8>> after = fragmentsOf(d, c.xfer);
    ASSERT_EQ(after.size(), std::size_t(Frames + 1));
    EXPECT_FALSE(after[1] == codestreams[0]);
    EXPECT_TRUE(after[2] == codestreams[1]);
    auto tableOf = [&d](const DcmTagKey& tag) {
        DcmElement* element = nullptr;
        Uint64* values = nullptr;
        // Gives an empty list if the table is gone or unreadable, so the comparison fails instead
        // of reading through null. getLength is in bytes, hence the 8.
        if (d.findAndGetElement(tag, element).bad() || element->getUint64Array(values).bad())
            return std::vector<Uint64>();
        return std::vector<Uint64>(values, values + element->getLength() / 8);
    };
    EXPECT_EQ(tableOf(DCM_ExtendedOffsetTable), (std::vector<Uint64>{0, after[1].size() + 8}));
    EXPECT_EQ(tableOf(DCM_ExtendedOffsetTableLengths),
              (std::vector<Uint64>{after[1].size(), after[2].size()}));
}

// An image of 4x4 8-bit pixels whose pixel data is encapsulated in `xfer`.
std::string encapsulatedFile(const std::string& xfer) {
    namespace raw = testing_support::raw;
    // Written byte by byte in ascending tag order, as a file needs it, so no encoder has to know
    // the syntax. The pixel data has undefined length: an empty offset table, one fragment of
    // sixteen equal bytes that is no codestream, then the sequence delimiter.
    const std::string dataSet = raw::element(0x0028, 0x0002, "US", raw::le16(1)) +
                                raw::element(0x0028, 0x0004, "CS", "MONOCHROME2 ") +
                                raw::element(0x0028, 0x0010, "US", raw::le16(4)) +
                                raw::element(0x0028, 0x0011, "US", raw::le16(4)) +
                                raw::element(0x0028, 0x0100, "US", raw::le16(8)) +
                                raw::element(0x0028, 0x0101, "US", raw::le16(8)) +
                                raw::element(0x0028, 0x0102, "US", raw::le16(7)) +
                                raw::element(0x0028, 0x0103, "US", raw::le16(0)) +
                                raw::header(0x7FE0, 0x0010, "OB", raw::Undefined) +
                                raw::item("", true) + raw::item(std::string(16, '\x7f'), true) +
                                raw::tag(0xFFFE, 0xE0DD) + raw::le32(0);
    return raw::file(xfer, dataSet);
}

// uid goes into the file and xfer is what DCMTK should make of it; the test checks that first, as
// the expected text is built from xfer.
struct Refused {
    const char* name;
    const char* uid;
    E_TransferSyntax xfer;
};

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, OpenNamesTheTransferSyntax) {
    TempDir dir;
    const std::string path = dir.str() + "/in.dcm";
    testing_support::writeBytes(path, encapsulatedFile(GetParam().uid));
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    ASSERT_EQ(file.getDataset()->getOriginalXfer(), GetParam().xfer);
    std::unique_ptr<PixelFrames> frames;
    const OFCondition result = PixelFrames::open(*file.getDataset(), frames);
    EXPECT_TRUE(result.bad());
    EXPECT_EQ(std::string(result.text()), std::string("Pixel data in ") +
                                              DcmXfer(GetParam().xfer).getXferName() +
                                              " cannot be checked for text.");
    EXPECT_EQ(frames, nullptr);
}

const Refused RefusedSyntaxes[] = {
    {"JpegLsNearLossless", "1.2.840.10008.1.2.4.81", EXS_JPEGLSLossy},
    {"Mpeg2", "1.2.840.10008.1.2.4.100", EXS_MPEG2MainProfileAtMainLevel},
};

INSTANTIATE_TEST_SUITE_P(PixelFrames, RefusedTest, ::testing::ValuesIn(RefusedSyntaxes),
                         [](const auto& info) { return std::string(info.param.name); });

// Lossy JPEG opens; a codestream DCMTK cannot decode fails with the reason.
TEST(PixelFramesLossyJpeg, ACodestreamThatCannotBeDecodedIsRefusedWithItsReason) {
    // These syntaxes are read, unlike the ones above, so the message differs: it gives the
    // decoder's reason in brackets. That part is the decoder's wording, so the test checks the
    // text before and after it.
    const Refused damaged[] = {
        {"JpegBaseline", "1.2.840.10008.1.2.4.50", EXS_JPEGProcess1},
        {"JpegExtended", "1.2.840.10008.1.2.4.51", EXS_JPEGProcess2_4},
    };
    for (const Refused& c : damaged) {
        TempDir dir;
        const std::string path = dir.str() + "/in.dcm";
        testing_support::writeBytes(path, encapsulatedFile(c.uid));
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(path.c_str()).good());
        std::unique_ptr<PixelFrames> frames;
        const OFCondition result = PixelFrames::open(*file.getDataset(), frames);
        EXPECT_TRUE(result.bad()) << c.name;
        const std::string text = result.text();
        const std::string start = std::string("Pixel data in ") + DcmXfer(c.xfer).getXferName() +
                                  " that cannot be decoded (";
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
        EXPECT_NE(text.find(") cannot be checked for text."), std::string::npos) << text;
        EXPECT_EQ(frames, nullptr);
    }
}

// Both are multiples of 16, so each component has whole blocks and the divisions by its number of
// blocks in LossyJpegTest come out exact.
constexpr int JpegRows = 48;
constexpr int JpegColumns = 64;

struct LossyJpeg {
    const char* name;
    const char* photometric;  // of the values encoded
    E_TransferSyntax xfer;
    E_CompressionColorSpaceConversion conversion;
    E_SubSampling subsampling;
    // Above 0, a limit that makes the encoder split a frame into several fragments.
    Uint32 fragmentKb;   // 0: one fragment a frame
    const char* stored;  // the Photometric Interpretation the encoder writes
};

// Two frames of gradients, noise and bars like lines of text; colour kept
// away from the ends of the range.
std::vector<Uint8> lossyJpegValues(int spp) {
    std::vector<Uint8> values;
    for (int f = 0; f < Frames; ++f)
        for (int y = 0; y < JpegRows; ++y)
            for (int x = 0; x < JpegColumns; ++x)
                for (int s = 0; s < spp; ++s) {
                    int v = 40 + (x * 2 + y + s * 30 + f * 17) % 120 + (x * 7 + y * 13 + s) % 11;
                    // The bars are 200, 160 and 120 in the three samples; the rest stays from 40
                    // to 169.
                    if (y % 10 < 4 && x % 8 < 5) v = 200 - s * 40;
                    values.push_back(static_cast<Uint8>(v));
                }
    return values;
}

// Encodes with DCMTK's own lossy encoder, set up for the case, and sets the
// encoders back as the other tests have them.
void encodeLossy(DcmDataset& d, const LossyJpeg& c, int quality) {
    registerEncoders();
    // registerEncoders comes first so that its one-time registration is already done; the cleanup
    // then takes out the JPEG encoders alone, and the RLE and JPEG-LS ones stay.
    DJEncoderRegistration::cleanup();
    // The values as they are (not moved to their own range), and YBR_FULL_422
    // only where the chroma is subsampled.
    DJEncoderRegistration::registerCodecs(c.conversion, EUC_never, OFFalse, 0, 0, c.fragmentKb,
                                          OFTrue, c.subsampling, c.subsampling == ESS_422, OFFalse,
                                          0, 0, 0, 0, 0, 0, 0, 0, OFFalse);
    const DJ_RPLossy lossy(quality);
    const OFCondition result = d.chooseRepresentation(c.xfer, &lossy);
    // Put back before the assertions, which return from the function when they fail: other tests
    // would otherwise inherit this case's settings, as the registration is global.
    DJEncoderRegistration::cleanup();
    DJEncoderRegistration::registerCodecs();
    ASSERT_TRUE(result.good()) << result.text();
    ASSERT_TRUE(d.canWriteXfer(c.xfer));
}

void makeLossyJpegFile(const LossyJpeg& c, int bitsStored, const std::string& path,
                       DcmFileFormat& loaded) {
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    const int spp = std::string(c.photometric) == "RGB" ? 3 : 1;
    d.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.6.1");
    d.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.77.2");
    d.putAndInsertString(DCM_PatientName, "Doe^Jane");
    d.putAndInsertUint16(DCM_SamplesPerPixel, static_cast<Uint16>(spp));
    d.putAndInsertString(DCM_PhotometricInterpretation, c.photometric);
    if (spp == 3) d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
    d.putAndInsertString(DCM_NumberOfFrames, std::to_string(Frames).c_str());
    d.putAndInsertUint16(DCM_Rows, JpegRows);
    d.putAndInsertUint16(DCM_Columns, JpegColumns);
    d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bitsStored));
    d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bitsStored - 1));
    d.putAndInsertUint16(DCM_PixelRepresentation, 0);
    const std::vector<Uint8> values = lossyJpegValues(spp);
    if (bitsStored == 8) {
        d.putAndInsertUint16(DCM_BitsAllocated, 8);
        ASSERT_TRUE(d.putAndInsertUint8Array(DCM_PixelData, values.data(), values.size()).good());
    } else {
        d.putAndInsertUint16(DCM_BitsAllocated, 16);
        std::vector<Uint16> words(values.begin(), values.end());
        // Moves the 8-bit values to the top of the stored range: for 12 bits 200 becomes 3200.
        for (Uint16& w : words) w = static_cast<Uint16>(w << (bitsStored - 8));
        ASSERT_TRUE(d.putAndInsertUint16Array(DCM_PixelData, words.data(), words.size()).good());
    }
    ASSERT_NO_FATAL_FAILURE(encodeLossy(d, c, 85));
    ASSERT_TRUE(file.saveFile(path.c_str(), c.xfer).good());
    // Read back from disk, so the data set holds the lossy codestreams and not the values they
    // were made from.
    ASSERT_TRUE(loaded.loadFile(path.c_str()).good());
}

// The codestream of each frame, its fragments joined, by the offset table.
std::vector<std::vector<Uint8>> jpegFrames(const std::vector<std::vector<Uint8>>& fragments) {
    std::vector<Uint32> offsets;
    // Needs a filled offset table; an empty one would leave no frame to put fragments into.
    for (std::size_t i = 0; i + 4 <= fragments[0].size(); i += 4)
        offsets.push_back(fragments[0][i] | fragments[0][i + 1] << 8 | fragments[0][i + 2] << 16 |
                          static_cast<Uint32>(fragments[0][i + 3]) << 24);
    std::vector<std::vector<Uint8>> frames(offsets.size());
    Uint32 at = 0;
    for (std::size_t i = 1; i < fragments.size(); ++i) {
        // The frame is the last whose offset is not beyond this fragment. With offsets 0 and 1000
        // a fragment at 508 gives upper_bound index 1 and frame 0, one at 1000 gives index 2 and
        // frame 1.
        const std::size_t frame =
            std::upper_bound(offsets.begin(), offsets.end(), at) - offsets.begin() - 1;
        frames[frame].insert(frames[frame].end(), fragments[i].begin(), fragments[i].end());
        // The next item begins after this fragment and the 8 bytes of its header, the way the
        // table counts.
        at += static_cast<Uint32>(fragments[i].size()) + 8;
    }
    return frames;
}

std::string attribute(DcmDataset& d, const DcmTagKey& tag) {
    OFString value;
    // Reads all values of the attribute joined, so a second ratio or method appended by a further
    // compression would show.
    if (d.findAndGetOFStringArray(tag, value).bad()) return "(none)";
    return value.c_str();
}

const DcmTagKey KeptAttributes[] = {
    DCM_PhotometricInterpretation,
    DCM_PlanarConfiguration,
    DCM_SamplesPerPixel,
    DCM_BitsAllocated,
    DCM_BitsStored,
    DCM_LossyImageCompression,
    DCM_LossyImageCompressionRatio,
    DCM_LossyImageCompressionMethod,
};

class LossyJpegTest : public ::testing::TestWithParam<LossyJpeg> {
  protected:
    TempDir dir;
};

// Only the blocks of the blanked box change, in the frame's own codestream:
// nothing is decoded and encoded again, every other block and the other
// frame's fragments stay as they were, and so do the attributes that say
// how the pixel data is encoded.
TEST_P(LossyJpegTest, BlanksTheBlocksOfTheBoxInTheFramesOwnCodestream) {
    const LossyJpeg& c = GetParam();
    DcmFileFormat file;
    ASSERT_NO_FATAL_FAILURE(makeLossyJpegFile(c, 8, dir.str() + "/in.dcm", file));
    DcmDataset& d = *file.getDataset();
    // Makes sure that the encoder produced the variant this row is about before anything is
    // compared.
    ASSERT_EQ(attribute(d, DCM_PhotometricInterpretation), c.stored);
    ASSERT_EQ(attribute(d, DCM_LossyImageCompression), "01");
    std::vector<std::string> attributesBefore;
    for (const DcmTagKey& tag : KeptAttributes) attributesBefore.push_back(attribute(d, tag));
    const std::vector<std::vector<Uint8>> before = fragmentsOf(d, c.xfer);
    ASSERT_GE(before.size(), static_cast<std::size_t>(Frames + 1));
    // More fragments than frames exactly where the row sets a limit.
    ASSERT_EQ(before.size() > Frames + 1, c.fragmentKb > 0);
    const std::vector<std::vector<Uint8>> framesBefore = jpegFrames(before);
    ASSERT_EQ(framesBefore.size(), static_cast<std::size_t>(Frames));

    std::unique_ptr<PixelFrames> frames;
    const OFCondition opened = PixelFrames::open(d, frames);
    ASSERT_TRUE(opened.good()) << opened.text();
    ASSERT_EQ(frames->frameCount(), static_cast<std::size_t>(Frames));
    const pixels::GrayFrame first = frames->gray(0), second = frames->gray(1);
    ASSERT_EQ(second.values.size(), static_cast<std::size_t>(JpegRows * JpegColumns));
    // The frames as read: luminance, close to what was encoded.
    const std::vector<Uint8> values =
        lossyJpegValues(c.stored == std::string("MONOCHROME2") ? 1 : 3);
    const int spp = c.stored == std::string("MONOCHROME2") ? 1 : 3;
    // Counts pixels that the compression has moved by more than 24 levels; exact values cannot be
    // expected here.
    int far = 0;
    for (std::size_t p = 0; p < second.values.size(); ++p) {
        // values holds both frames; the second begins 48 * 64 = 3072 pixels in.
        const std::size_t at = (second.values.size() + p) * spp;
        const int expected =
            spp == 1 ? values[at] : luminance(values[at], values[at + 1], values[at + 2]);
        far += std::abs(second.values[p] - expected) > 24;
    }
    EXPECT_EQ(far, 0);

    // With MCUs of 8 by 8 the grown area of this box is {8, 8, 16, 16}; with 4:2:2 colour the MCU
    // is 16 wide and the area {0, 8, 32, 16}. The area is taken from the frame's own codestream,
    // where the sampling is written.
    const Box box{9, 10, 12, 7};
    Box area;
    ASSERT_TRUE(
        pixels::jpegBlankedArea(framesBefore[1].data(), framesBefore[1].size(), box, area).good());
    EXPECT_FALSE(area.empty());
    frames->blank(1, box);
    EXPECT_TRUE(frames->changed());
    EXPECT_FALSE(frames->clearUnusedBits());
    // The check reads again what the file will show: the fill over the grown
    // box, the frame as it was elsewhere.
    const int fill = spp == 1 ? *std::min_element(second.values.begin(), second.values.end()) : 0;
    const pixels::GrayFrame blankedCopy = frames->gray(1);
    int wrongCopy = 0;
    for (int y = 0; y < JpegRows; ++y)
        for (int x = 0; x < JpegColumns; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * JpegColumns + x;
            const bool inArea =
                x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
            // Exact, although the decoded file is later allowed a small rounding: the copy has the
            // fill itself over the whole grown area.
            wrongCopy += blankedCopy.values[p] != (inArea ? fill : second.values[p]);
        }
    EXPECT_EQ(wrongCopy, 0);

    const OFCondition committed = frames->commit();
    ASSERT_TRUE(committed.good()) << committed.text();
    const std::string out = dir.str() + "/out.dcm";
    ASSERT_TRUE(file.saveFile(out.c_str(), c.xfer).good());
    DcmFileFormat reloaded;
    ASSERT_TRUE(reloaded.loadFile(out.c_str()).good());
    DcmDataset& r = *reloaded.getDataset();
    EXPECT_EQ(r.getOriginalXfer(), c.xfer);
    for (std::size_t i = 0; i < std::size(KeptAttributes); ++i)
        EXPECT_EQ(attribute(r, KeptAttributes[i]), attributesBefore[i]) << KeptAttributes[i];

    // The first frame's fragments byte for byte; the second one new one.
    const std::vector<std::vector<Uint8>> after = fragmentsOf(r, c.xfer);
    const std::vector<std::vector<Uint8>> framesAfter = jpegFrames(after);
    ASSERT_EQ(framesAfter.size(), static_cast<std::size_t>(Frames));
    EXPECT_TRUE(framesAfter[0] == framesBefore[0]);
    // Counts the leading fragments that are unchanged, from index 1 after the table. If the first
    // frame keeps all of its own, one new fragment follows them, so the list holds two items more
    // than the count: the table and the new one.
    std::size_t keptFragments = 0;
    while (keptFragments + 1 < before.size() && keptFragments + 1 < after.size() &&
           before[keptFragments + 1] == after[keptFragments + 1])
        ++keptFragments;
    EXPECT_EQ(after.size(), keptFragments + 2) << "the first frame's fragments, then the new one";
    EXPECT_FALSE(framesAfter[1] == framesBefore[1]);

    // Block by block: the blocks of the grown box flat, every other one as
    // it was.
    pixels::JpegCoefficients was, now;
    ASSERT_TRUE(
        pixels::readJpegCoefficients(framesBefore[1].data(), framesBefore[1].size(), was).good());
    ASSERT_TRUE(
        pixels::readJpegCoefficients(framesAfter[1].data(), framesAfter[1].size(), now).good());
    ASSERT_EQ(now.components.size(), was.components.size());
    ASSERT_EQ(was.components.size(), static_cast<std::size_t>(spp));
    int flat = 0, kept = 0, wrong = 0;
    for (std::size_t k = 0; k < was.components.size(); ++k) {
        const auto& a = was.components[k];
        const auto& b = now.components[k];
        ASSERT_EQ(a.coefficients.size(), b.coefficients.size());
        // Pixels covered by a block of this component: 64 / 8 = 8 for luminance, and 64 / 4 = 16
        // across for chroma in 4:2:2.
        const int w = JpegColumns / a.widthInBlocks, h = JpegRows / a.heightInBlocks;
        for (int by = 0; by < a.heightInBlocks; ++by)
            for (int bx = 0; bx < a.widthInBlocks; ++bx) {
                const std::size_t at = (static_cast<std::size_t>(by) * a.widthInBlocks + bx) * 64;
                const bool inArea = bx * w >= area.x && bx * w < area.x + area.width &&
                                    by * h >= area.y && by * h < area.y + area.height;
                if (inArea) {
                    ++flat;
                    // From 1, as coefficient 0 carries the fill's level and depends on the
                    // quantisation step; the decoded comparison below covers it.
                    for (int i = 1; i < 64; ++i) wrong += b.coefficients[at + i] != 0;
                } else {
                    ++kept;
                    for (int i = 0; i < 64; ++i)
                        wrong += b.coefficients[at + i] != a.coefficients[at + i];
                }
            }
    }
    EXPECT_GT(flat, 0);
    EXPECT_GT(kept, flat);
    EXPECT_EQ(wrong, 0);

    // Decoded, the file shows what the check read after blanking.
    std::unique_ptr<PixelFrames> again;
    ASSERT_TRUE(PixelFrames::open(r, again).good());
    EXPECT_EQ(again->gray(0).values, first.values);
    const pixels::GrayFrame shown = again->gray(1);
    // Subsampled chroma is interpolated across the edge of the blanked
    // blocks as it is decoded; the pixels next to the edge show a little of
    // the colour beside them.
    int differ = 0;
    for (std::size_t p = 0; p < shown.values.size(); ++p) {
        const int x = static_cast<int>(p % JpegColumns);
        const bool edge = spp == 3 && c.subsampling == ESS_422 &&
                          (x == area.x || x == area.x + area.width - 1 || x == area.x - 1 ||
                           x == area.x + area.width);
        // Up to 3 levels are allowed for rounding the fill to a quantisation step and converting
        // colours, and 8 in the columns on either side of the area's left and right edges in
        // 4:2:2.
        differ += std::abs(shown.values[p] - blankedCopy.values[p]) > (edge ? 8 : 3);
    }
    EXPECT_EQ(differ, 0);
}

// The row in fragments has to stay last: the second-commit test finds it from the end of the
// table.
const LossyJpeg LossyJpegs[] = {
    {"BaselineMonochrome2", "MONOCHROME2", EXS_JPEGProcess1, ECC_lossyYCbCr, ESS_422, 0,
     "MONOCHROME2"},
    {"ExtendedMonochrome2", "MONOCHROME2", EXS_JPEGProcess2_4, ECC_lossyYCbCr, ESS_422, 0,
     "MONOCHROME2"},
    {"BaselineYbrFull422", "RGB", EXS_JPEGProcess1, ECC_lossyYCbCr, ESS_422, 0, "YBR_FULL_422"},
    {"BaselineYbrFull", "RGB", EXS_JPEGProcess1, ECC_lossyYCbCr, ESS_444, 0, "YBR_FULL"},
    {"BaselineRgb", "RGB", EXS_JPEGProcess1, ECC_lossyRGB, ESS_444, 0, "RGB"},
    {"BaselineYbrFull422InFragments", "RGB", EXS_JPEGProcess1, ECC_lossyYCbCr, ESS_422, 1,
     "YBR_FULL_422"},
};

INSTANTIATE_TEST_SUITE_P(PixelFrames, LossyJpegTest, ::testing::ValuesIn(LossyJpegs),
                         [](const auto& info) { return std::string(info.param.name); });

// Blanking again after a commit starts from what was put back: the frame
// blanked first keeps its new fragment, the other frame's fragments are
// blanked in turn.
TEST(PixelFramesLossyJpeg, ASecondCommitBlanksWhatTheFirstPutBack) {
    TempDir dir;
    const LossyJpeg& c = LossyJpegs[std::size(LossyJpegs) - 1];  // frames in fragments
    DcmFileFormat file;
    ASSERT_NO_FATAL_FAILURE(makeLossyJpegFile(c, 8, dir.str() + "/in.dcm", file));
    DcmDataset& d = *file.getDataset();
    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(d, frames).good());
    frames->blank(1, Box{40, 30, 8, 8});
    ASSERT_TRUE(frames->commit().good());
    const std::vector<std::vector<Uint8>> once = jpegFrames(fragmentsOf(d, c.xfer));
    // The same PixelFrames goes on after a commit, and frame numbers and boxes still refer to the
    // same pixels. This time the first frame is blanked, while the second must keep what the first
    // commit wrote.
    frames->blank(0, Box{2, 2, 4, 4});
    const OFCondition again = frames->commit();
    ASSERT_TRUE(again.good()) << again.text();
    const std::vector<std::vector<Uint8>> fragments = fragmentsOf(d, c.xfer);
    // The first commit gave frame 1 a single fragment and the second does so for frame 0, so the
    // table and two fragments are what is left of the many.
    ASSERT_EQ(fragments.size(), static_cast<std::size_t>(Frames + 1));
    const std::vector<std::vector<Uint8>> twice = jpegFrames(fragments);
    ASSERT_EQ(twice.size(), static_cast<std::size_t>(Frames));
    EXPECT_FALSE(twice[0] == once[0]);
    EXPECT_TRUE(twice[1] == once[1]);
    // Each frame decodes to what the check read after its blank.
    const std::string out = dir.str() + "/out.dcm";
    ASSERT_TRUE(file.saveFile(out.c_str(), c.xfer).good());
    DcmFileFormat reloaded;
    ASSERT_TRUE(reloaded.loadFile(out.c_str()).good());
    std::unique_ptr<PixelFrames> shown;
    ASSERT_TRUE(PixelFrames::open(*reloaded.getDataset(), shown).good());
    for (std::size_t f = 0; f < std::size_t(Frames); ++f) {
        const pixels::GrayFrame read = frames->gray(f), written = shown->gray(f);
        int differ = 0;
        for (std::size_t p = 0; p < read.values.size(); ++p)
            differ += std::abs(read.values[p] - written.values[p]) > 8;
        EXPECT_EQ(differ, 0) << "frame " << f;
    }
    // Row 3, column 3 of the first frame and row 33, column 43 of the second lie inside the boxes,
    // so both must show black.
    EXPECT_EQ(shown->gray(0).values[JpegColumns * 3 + 3], 0);
    EXPECT_EQ(shown->gray(1).values[JpegColumns * 33 + 43], 0);
}

// libjpeg-turbo here takes eight bits only: a twelve-bit image is read (by
// DCMTK's own codec) but cannot be blanked, and says why.
TEST(PixelFramesLossyJpeg, TwelveBitsCannotBeBlankedAndSayWhy) {
    TempDir dir;
    const LossyJpeg twelve{
        "Extended12", "MONOCHROME2", EXS_JPEGProcess2_4, ECC_lossyYCbCr, ESS_422, 0, "MONOCHROME2"};
    DcmFileFormat file;
    ASSERT_NO_FATAL_FAILURE(makeLossyJpegFile(twelve, 12, dir.str() + "/in.dcm", file));
    const std::vector<std::vector<Uint8>> before = fragmentsOf(*file.getDataset(), twelve.xfer);
    std::unique_ptr<PixelFrames> frames;
    const OFCondition opened = PixelFrames::open(*file.getDataset(), frames);
    ASSERT_TRUE(opened.good()) << opened.text();
    EXPECT_EQ(frames->gray(0).storedMax, 4095);
    frames->blank(1, Box{3, 4, 5, 6});
    // blank accepts the box, and the failure appears at commit, which names the frame from 1 and
    // leaves the fragments as they were.
    const OFCondition committed = frames->commit();
    EXPECT_TRUE(committed.bad());
    EXPECT_EQ(std::string(committed.text()),
              std::string("Frame 2 of the pixel data in ") + DcmXfer(twelve.xfer).getXferName() +
                  ": The JPEG codestream cannot be blanked: Unsupported JPEG data precision 12");
    EXPECT_TRUE(fragmentsOf(*file.getDataset(), twelve.xfer) == before);
}

// A single 16-bit frame of the given words, as a data set in memory.
void monochrome16(DcmDataset& d, const std::vector<Uint16>& words, int bitsStored, int highBit,
                  bool isSigned, const char* frames = "1") {
    // One row as wide as the list is long. frames goes into the header alone, so more than one
    // claims more pixels than are there.
    d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d.putAndInsertString(DCM_NumberOfFrames, frames);
    d.putAndInsertUint16(DCM_Rows, 1);
    d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(words.size()));
    d.putAndInsertUint16(DCM_BitsAllocated, 16);
    d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bitsStored));
    d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(highBit));
    d.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0);
    d.putAndInsertUint16Array(DCM_PixelData, words.data(), words.size());
}

TEST(PixelFramesAttributes, ShortOrHugePixelDataIsRefusedWithItsReason) {
    // Four 16-bit words are 8 bytes and two frames need 16. The huge count asks for 600000000 * 8
    // bytes, 4.8 billion, which no longer fits 32 bits; it is short as well, so the size limit has
    // to be tested first.
    struct Case {
        const char* frames;
        std::size_t words;
        const char* reason;
    } cases[] = {
        {"2", 4,
         "Pixel data of 8 bytes is shorter than its rows, columns, samples, frames and "
         "bits allocated make (16 bytes)."},
        {"600000000", 4, "Pixel data larger than 1 GiB cannot be checked for text."},
    };
    for (const Case& c : cases) {
        DcmDataset d;
        monochrome16(d, std::vector<Uint16>(c.words, 1), 16, 15, false, c.frames);
        std::unique_ptr<PixelFrames> frames;
        const OFCondition result = PixelFrames::open(d, frames);
        EXPECT_TRUE(result.bad()) << c.frames;
        EXPECT_EQ(std::string(result.text()), c.reason);
    }
}

// A data set without pixels is no error: it opens with no frames, and the later calls have nothing
// to do and succeed.
TEST(PixelFramesAttributes, NoPixelDataOpensWithoutFrames) {
    DcmDataset d;
    d.putAndInsertString(DCM_PatientName, "Doe^Jane");
    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(d, frames).good());
    EXPECT_EQ(frames->frameCount(), 0u);
    EXPECT_FALSE(frames->clearUnusedBits());
    EXPECT_TRUE(frames->commit().good());
}

// before and after are the 16-bit words around the clearing, values the pixels they stand for, the
// same on both sides of it. Twelve bits are stored in each case, ending at highBit.
struct UnusedBits {
    const char* name;
    bool isSigned;
    int highBit;
    std::vector<Uint16> before;
    std::vector<Uint16> after;
    std::vector<int> values;
};

class UnusedBitsTest : public ::testing::TestWithParam<UnusedBits> {};

TEST_P(UnusedBitsTest, ClearsOverlayBitsAndKeepsTheValues) {
    const UnusedBits& c = GetParam();
    DcmDataset d;
    monochrome16(d, c.before, 12, c.highBit, c.isSigned);
    std::unique_ptr<PixelFrames> frames;
    ASSERT_TRUE(PixelFrames::open(d, frames).good());
    EXPECT_EQ(frames->gray(0).values, c.values);
    // The first call changes words and says so; the second finds nothing left and returns false,
    // so it can be repeated without effect. The values read must be the same before and after.
    EXPECT_TRUE(frames->clearUnusedBits());
    EXPECT_TRUE(frames->changed());
    EXPECT_FALSE(frames->clearUnusedBits());
    EXPECT_EQ(frames->gray(0).values, c.values);
    ASSERT_TRUE(frames->commit().good());
    const Uint16* words = nullptr;
    // commit writes the cleared words back to the same data set, whose element is read here
    // directly.
    ASSERT_TRUE(d.findAndGetUint16Array(DCM_PixelData, words).good());
    EXPECT_EQ(std::vector<Uint16>(words, words + c.after.size()), c.after);
}

// Signed, 0x0FFF has bit 11 set and stands for -1, so its upper bits are filled to 0xFFFF, while
// 0x2005 has it clear and loses bit 13. With high bit 15 the value is the word shifted down by 4:
// 0x123F is 0x123 and is stored as 0x1230.
const UnusedBits UnusedBitsCases[] = {
    // Overlay planes in bits 12-15 of unsigned values go.
    {"Unsigned",
     false,
     11,
     {0x0123, 0x2123, 0xF456, 0x0FFF},
     {0x0123, 0x0123, 0x0456, 0x0FFF},
     {0x123, 0x123, 0x456, 0xFFF}},
    // Signed values keep (or get) their sign extension; only the rest goes.
    {"Signed",
     true,
     11,
     {0xFFFF, 0x0FFF, 0x2005, 0xF800},
     {0xFFFF, 0xFFFF, 0x0005, 0xF800},
     {-1, -1, 5, -2048}},
    // Stored in the high bits: the low four bits are the unused ones.
    {"HighAligned",
     false,
     15,
     {0x123F, 0x1230, 0xFFF1},
     {0x1230, 0x1230, 0xFFF0},
     {0x123, 0x123, 0xFFF}},
};

INSTANTIATE_TEST_SUITE_P(PixelFrames, UnusedBitsTest, ::testing::ValuesIn(UnusedBitsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
