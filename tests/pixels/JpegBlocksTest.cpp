// JpegBlocks: lossy JPEG blanked block by block. The blocks of the grown box
// become flat, every other block keeps its coefficients, and the codestream
// keeps its coding, markers and colour space.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "JpegBlocks.h"

namespace {

using pixels::Box;
using pixels::JpegCoefficients;

// The last block column is 5 pixels wide (61 = 7 * 8 + 5) and the last block row 5 high (45 = 5 *
// 8 + 5), so boxes that reach them test the clipping to the image.
constexpr int Width = 61;  // neither a multiple of 8 nor of 16
constexpr int Height = 45;
constexpr int LumaStep = 10;  // the first step of each quantisation table
constexpr int ChromaStep = 12;

struct Layout {
    const char* name;
    int components;    // 1: gray; 3: YCbCr
    // A chroma block therefore covers 8 * lumaH by 8 * lumaV pixels, which is also the size of an
    // MCU; a blank has to grow to that size.
    int lumaH, lumaV;  // the luminance's sampling; chroma is 1x1
    bool progressive;
    bool jfif;
};

// The test image: gradients, noise and dark and bright bars like lines of
// text, different in each component.
int sampleAt(int x, int y, int c) {
    // Noise computed from the coordinates, from 0 to 22 once reduced; it is the same on each call,
    // so encoding a layout twice gives the same picture.
    const unsigned hash = (static_cast<unsigned>(x) * 73856093u) ^
                          (static_cast<unsigned>(y) * 19349663u) ^ (c * 83492791u);
    int v = (x * 3 + y * 2 + c * 40) % 200 + static_cast<int>(hash % 23);
    if (y % 12 < 5 && x % 9 < 6) v = c == 0 ? 250 : 60 + 50 * c;
    return std::min(v, 255);
}

std::vector<std::uint8_t> encode(const Layout& layout) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // jpeg_std_error leaves libjpeg's default handler in place, which ends the process on an
    // error; a failure here stops the test program instead of returning.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = Width;
    info.image_height = Height;
    info.input_components = layout.components;
    // Input and file share one colour space, so libjpeg converts nothing and the components coded
    // are sampleAt's values.
    info.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, info.in_color_space);
    // Set after jpeg_set_colorspace, which turns the JFIF header on for gray and YCbCr and fills
    // in sampling factors of its own; set earlier, these choices would be lost.
    info.write_JFIF_header = layout.jfif ? TRUE : FALSE;
    info.comp_info[0].h_samp_factor = layout.lumaH;
    info.comp_info[0].v_samp_factor = layout.lumaV;
    unsigned luma[DCTSIZE2], chroma[DCTSIZE2];
    // The steps vary within a table, 10 to 16 for luminance and 12 to 16 for chroma, and the scale
    // of 100 percent below keeps them as they are. The first one divides the DC coefficient, which
    // the layout test works out.
    for (int i = 0; i < DCTSIZE2; ++i) {
        luma[i] = LumaStep + i % 7;
        chroma[i] = ChromaStep + i % 5;
    }
    jpeg_add_quant_table(&info, 0, luma, 100, TRUE);
    jpeg_add_quant_table(&info, 1, chroma, 100, TRUE);
    if (layout.progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // libjpeg takes extra markers between jpeg_start_compress and the first scanline; decode()
    // reads them back to show that they survive the blanking.
    const char comment[] = "drawn by the test";
    jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(comment),
                      sizeof comment - 1);
    const JOCTET app[] = {'O', 'B', 'S', 0, 1, 2, 3};
    jpeg_write_marker(&info, JPEG_APP0 + 9, app, sizeof app);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(Width) * layout.components);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < Width; ++x)
            for (int c = 0; c < layout.components; ++c)
                row[static_cast<std::size_t>(x) * layout.components + c] =
                    static_cast<JSAMPLE>(sampleAt(x, y, c));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // jpeg_mem_dest's buffer belongs to the caller, and its address and size are final once
    // compression has finished. It is copied out before std::free releases it;
    // jpeg_destroy_compress leaves it alone.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// What a decoder sees: the samples in the codestream's own colour space
// (chroma repeated over its pixels, not interpolated), the markers and the
// coding.
struct Decoded {
    int components = 0;
    std::vector<int> samples;  // pixel by pixel, components interleaved
    bool progressive = false;
    bool jfif = false;
    bool adobe = false;
    std::vector<std::string> markers;  // APPn and COM: the marker byte, then the data
    int at(int x, int y, int c) const {
        return samples[(static_cast<std::size_t>(y) * Width + x) * components + c];
    }
};

Decoded decode(const std::vector<std::uint8_t>& bytes) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), bytes.size());
    // Asked for before the header is read, since libjpeg skips the contents of markers nobody
    // asked for.
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&info, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    Decoded out;
    out.progressive = info.progressive_mode;
    out.jfif = info.saw_JFIF_marker;
    out.adobe = info.saw_Adobe_marker;
    for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next)
        out.markers.push_back(std::string(1, static_cast<char>(m->marker)) +
                              std::string(m->data, m->data + m->data_length));
    // No colour conversion and no smoothing of chroma: a pixel then depends on its own blocks
    // alone, and pixels outside the grown box can be compared exactly. jpeg_read_header sets
    // defaults for both fields, so they are set after it.
    info.out_color_space = info.jpeg_color_space;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    out.components = info.output_components;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(info.output_width) * out.components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        out.samples.insert(out.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

bool inside(const Box& b, int x, int y) {
    return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}

// The box grown to the MCU grid and clipped to the image, worked out here
// from the layout alone.
Box grownBox(const Layout& l, const Box& b) {
    // Rounds the origin down and the far edge up to whole MCUs, for boxes that start at 0 or
    // beyond. With 2x2 sampling the MCU is 16 by 16: {13, 9, 6, 4} gives {0, 0, 32, 16}, and {50,
    // 38, 30, 30} reaches from 48 to 80 and from 32 to 80, clipped to {48, 32, 13, 13}.
    const int mw = 8 * l.lumaH, mh = 8 * l.lumaV;
    const int x0 = b.x / mw * mw, y0 = b.y / mh * mh;
    const int x1 = std::min((b.x + b.width + mw - 1) / mw * mw, Width);
    const int y1 = std::min((b.y + b.height + mh - 1) / mh * mh, Height);
    return Box{x0, y0, x1 - x0, y1 - y0};
}

class LayoutTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutTest, BlanksTheBlocksOfTheGrownBoxesAndKeepsEveryOther) {
    const Layout& l = GetParam();
    const std::vector<std::uint8_t> source = encode(l);
    // One box inside, one across the bottom right corner.
    const std::vector<Box> boxes = {{13, 9, 6, 4}, {50, 38, 30, 30}};
    const std::vector<int> fill =
        l.components == 1 ? std::vector<int>{37} : std::vector<int>{20, 100, 171};
    std::vector<std::uint8_t> blanked;
    const OFCondition result =
        pixels::blankJpegBlocks(source.data(), source.size(), boxes, fill, blanked);
    ASSERT_TRUE(result.good()) << result.text();
    ASSERT_FALSE(blanked.empty());

    std::vector<Box> areas;
    for (const Box& box : boxes) {
        Box area;
        ASSERT_TRUE(pixels::jpegBlankedArea(source.data(), source.size(), box, area).good());
        EXPECT_EQ(area, grownBox(l, box));
        areas.push_back(area);
    }

    JpegCoefficients before, after;
    ASSERT_TRUE(pixels::readJpegCoefficients(source.data(), source.size(), before).good());
    ASSERT_TRUE(pixels::readJpegCoefficients(blanked.data(), blanked.size(), after).good());
    ASSERT_EQ(before.components.size(), static_cast<std::size_t>(l.components));
    ASSERT_EQ(after.components.size(), before.components.size());
    int flat = 0, kept = 0, wrong = 0;
    for (int c = 0; c < l.components; ++c) {
        const auto& b = before.components[c];
        const auto& a = after.components[c];
        ASSERT_EQ(a.widthInBlocks, b.widthInBlocks);
        ASSERT_EQ(a.heightInBlocks, b.heightInBlocks);
        // Pixels per block of this component.
        const int h = c == 0 ? 1 : l.lumaH, v = c == 0 ? 1 : l.lumaV;
        const int step = c == 0 ? LumaStep : ChromaStep;
        // The DC coefficient is 8 times the mean of the samples less 128, divided by the first
        // quantisation step. Gray 37 gives 8 * -91 / 10 = -72.8, rounded to -73, which decodes to
        // 128 - 91.25, again 37 after rounding.
        const short dc = static_cast<short>(std::lround(8.0 * (fill[c] - 128) / step));
        for (int by = 0; by < b.heightInBlocks; ++by)
            for (int bx = 0; bx < b.widthInBlocks; ++bx) {
                bool touched = false;
                // The areas are aligned to MCUs, so the block's top left pixel, scaled to the
                // image, decides for the whole block.
                for (const Box& area : areas) touched |= inside(area, bx * 8 * h, by * 8 * v);
                const std::size_t at = (static_cast<std::size_t>(by) * b.widthInBlocks + bx) * 64;
                if (touched) {
                    ++flat;
                    wrong += a.coefficients[at] != dc;
                    for (int k = 1; k < 64; ++k) wrong += a.coefficients[at + k] != 0;
                } else {
                    ++kept;
                    for (int k = 0; k < 64; ++k)
                        wrong += a.coefficients[at + k] != b.coefficients[at + k];
                }
            }
    }
    // Guards against a test that compares nothing: some blocks must be blanked and more must be
    // kept.
    EXPECT_GT(flat, 0);
    EXPECT_GT(kept, flat);
    EXPECT_EQ(wrong, 0);

    // Decoded: the fill over the grown boxes, the image as it was elsewhere.
    const Decoded was = decode(source);
    const Decoded now = decode(blanked);
    ASSERT_EQ(now.components, l.components);
    // Blanked samples may differ from the fill by 1, the rounding of the DC coefficient: chroma
    // 100 becomes -19 steps of 12, which is 99.5. Elsewhere no difference is allowed.
    int off = 0, changed = 0;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            for (int c = 0; c < l.components; ++c) {
                bool blank = false;
                for (const Box& area : areas) blank |= inside(area, x, y);
                if (blank)
                    off += std::abs(now.at(x, y, c) - fill[c]) > 1;
                else
                    changed += now.at(x, y, c) != was.at(x, y, c);
            }
    EXPECT_EQ(off, 0);
    EXPECT_EQ(changed, 0);

    // The coding and the markers as they were.
    EXPECT_EQ(now.progressive, l.progressive);
    EXPECT_EQ(now.jfif, l.jfif);
    // The source carries none, and an Adobe marker added on the way would tell decoders a colour
    // transform of its own.
    EXPECT_FALSE(now.adobe);
    EXPECT_EQ(now.markers, was.markers);
}

// The tests below use rows 2, 3 and 4 by position; add new ones at the end.
const Layout Layouts[] = {
    {"Gray", 1, 1, 1, false, true},      {"GrayProgressive", 1, 1, 1, true, false},
    {"YCbCr444", 3, 1, 1, false, false}, {"YCbCr422", 3, 2, 1, false, true},
    {"YCbCr420", 3, 2, 2, false, false}, {"YCbCr420Progressive", 3, 2, 2, true, true},
};

INSTANTIATE_TEST_SUITE_P(JpegBlocks, LayoutTest, ::testing::ValuesIn(Layouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegBlocks, ABoxOutsideTheImageChangesNothing) {
    const std::vector<std::uint8_t> source = encode(Layouts[4]);
    // Beginning one column past the right edge, ending before the top left corner, and without
    // width: none of them covers a pixel, and the codestream must come back byte for byte.
    const std::vector<Box> outside = {{Width, 0, 8, 8}, {-20, -20, 10, 10}, {3, 3, 0, 5}};
    std::vector<std::uint8_t> blanked;
    ASSERT_TRUE(
        pixels::blankJpegBlocks(source.data(), source.size(), outside, {0, 128, 128}, blanked)
            .good());
    EXPECT_TRUE(blanked == source);
    for (const Box& box : outside) {
        // Starts non-empty, so that the call itself must empty it.
        Box area{1, 1, 1, 1};
        ASSERT_TRUE(pixels::jpegBlankedArea(source.data(), source.size(), box, area).good());
        EXPECT_TRUE(area.empty());
    }
}

TEST(JpegBlocks, ADamagedCodestreamFailsWithItsReason) {
    const std::vector<std::uint8_t> source = encode(Layouts[3]);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> noMarker = source;
    noMarker[0] = 0x12;
    // The cut stream is the subtle one: libjpeg by itself warns at an early end of the data and
    // carries on, so the blanking has to turn that into a failure.
    const Case cases[] = {
        {"cut short",
         std::vector<std::uint8_t>(source.begin(), source.begin() + source.size() / 2)},
        {"no start marker", noMarker},
        {"only the header", std::vector<std::uint8_t>(source.begin(), source.begin() + 20)},
    };
    for (const Case& c : cases) {
        // Old contents must not outlast a failure, or they could pass for a result.
        std::vector<std::uint8_t> blanked{1, 2, 3};
        const OFCondition result = pixels::blankJpegBlocks(c.bytes.data(), c.bytes.size(),
                                                           {{0, 0, 8, 8}}, {0, 128, 128}, blanked);
        EXPECT_TRUE(result.bad()) << c.name;
        const std::string text = result.text();
        const std::string prefix = "The JPEG codestream cannot be blanked: ";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.name << ": " << text;
        EXPECT_GT(text.size(), prefix.size()) << c.name;
        EXPECT_TRUE(blanked.empty()) << c.name;
        JpegCoefficients coefficients;
        EXPECT_TRUE(
            pixels::readJpegCoefficients(c.bytes.data(), c.bytes.size(), coefficients).bad())
            << c.name;
    }
    const std::uint8_t nothing = 0;
    std::vector<std::uint8_t> blanked;
    EXPECT_TRUE(pixels::blankJpegBlocks(&nothing, 0, {{0, 0, 8, 8}}, {0}, blanked).bad());
}

TEST(JpegBlocks, AFillOfTheWrongNumberOfSamplesFails) {
    const std::vector<std::uint8_t> source = encode(Layouts[2]);
    std::vector<std::uint8_t> blanked;
    const OFCondition result =
        pixels::blankJpegBlocks(source.data(), source.size(), {{0, 0, 8, 8}}, {0}, blanked);
    EXPECT_TRUE(result.bad());
    EXPECT_EQ(std::string(result.text()),
              "The JPEG codestream cannot be blanked: a fill of 1 samples for 3 components");
}

}  // namespace
