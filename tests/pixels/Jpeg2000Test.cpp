// JPEG 2000: lossless encoding gives back every sample exactly, in every
// precision and sign and with the colour transform; decoding tells lossy
// from lossless and fails with its reason where the stream is damaged.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Jpeg2000.h"
#include "OpenJpegEncoder.h"

namespace {

using pixels::Jpeg2000Image;

// One image to try. The name becomes the suffix of the test's name, so it has to be unique in the
// table and made of letters, digits and underscores, which GoogleTest requires.
struct Shape {
    const char* name;
    int width;
    int height;
    int components;
    int precision;
    bool isSigned;
    bool colourTransform;
};

// GoogleTest finds this through the argument's namespace and prints the name when a case fails;
// without it the raw bytes of the struct would appear.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Samples over the whole range, both ends among them, no two neighbours
// alike, so that a lossy or shifted result shows.
Jpeg2000Image imageOf(const Shape& s) {
    Jpeg2000Image image;
    image.width = s.width;
    image.height = s.height;
    image.components = s.components;
    image.precision = s.precision;
    image.isSigned = s.isSigned;
    image.colourTransform = s.colourTransform;
    // A signed range starts at minus half its span: for 12 bits low is -2048 and span 4096, so the
    // samples lie from -2048 to 2047.
    const long long low = s.isSigned ? -(1ll << (s.precision - 1)) : 0;
    const long long span = 1ll << s.precision;
    const std::size_t count = static_cast<std::size_t>(s.width) * s.height * s.components;
    for (std::size_t i = 0; i < count; ++i) {
        // The step between neighbours is taken modulo the span. With 8 bits and one component
        // sample 1 is (7919 + 31) % 256 = 14; with three components it is 7919 % 256 = 239, as the
        // pixel index is still 0.
        long long v = (i * 7919ll + (i / s.components) * 31ll) % span;
        if (i == 0) v = 0;
        // With the first sample at the low end, this puts both extremes into the image: -32768 and
        // 32767 for signed 16 bits. It holds for the single pixel too, whose three components give
        // it a first and a last sample.
        if (i == count - 1) v = span - 1;
        image.samples.push_back(static_cast<std::int32_t>(low + v));
    }
    return image;
}

class RoundTripTest : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTripTest, EncodedLosslesslyDecodesToEverySample) {
    const Shape& s = GetParam();
    const Jpeg2000Image image = imageOf(s);
    std::vector<std::uint8_t> codestream;
    const OFCondition encoded = pixels::encodeJpeg2000Lossless(image, codestream);
    ASSERT_TRUE(encoded.good()) << encoded.text();
    ASSERT_GE(codestream.size(), 4u);
    // SOC and then SIZ, the two markers a bare codestream opens with; a JP2 file would start with
    // a signature box instead.
    EXPECT_EQ(codestream[0], 0xFF);
    EXPECT_EQ(codestream[1], 0x4F);
    EXPECT_EQ(codestream[2], 0xFF);
    EXPECT_EQ(codestream[3], 0x51);

    Jpeg2000Image decoded;
    const OFCondition result =
        pixels::decodeJpeg2000(codestream.data(), codestream.size(), decoded);
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_EQ(decoded.width, s.width);
    EXPECT_EQ(decoded.height, s.height);
    EXPECT_EQ(decoded.components, s.components);
    EXPECT_EQ(decoded.precision, s.precision);
    EXPECT_EQ(decoded.isSigned, s.isSigned);
    EXPECT_EQ(decoded.colourTransform, s.colourTransform);
    EXPECT_TRUE(decoded.reversible);
    EXPECT_TRUE(decoded.samples == image.samples);
}

// Other tests pick rows by position: 0 for 8-bit gray, 1 for 12-bit gray, 5 and 6 for RGB with and
// without the colour transform. Add new rows at the end.
const Shape Shapes[] = {
    {"Gray8", 37, 19, 1, 8, false, false},
    {"Gray12", 64, 48, 1, 12, false, false},
    {"Gray16", 40, 33, 1, 16, false, false},
    {"Signed16", 33, 40, 1, 16, true, false},
    {"Signed12", 20, 20, 1, 12, true, false},
    {"Rgb8WithColourTransform", 45, 30, 3, 8, false, true},
    {"Rgb8WithoutColourTransform", 30, 45, 3, 8, false, false},
    {"Rgb16WithColourTransform", 24, 24, 3, 16, false, true},
    {"OneRow", 50, 1, 1, 8, false, false},
    {"OnePixel", 1, 1, 3, 8, false, true},
};

INSTANTIATE_TEST_SUITE_P(Jpeg2000, RoundTripTest, ::testing::ValuesIn(Shapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Jpeg2000, ALossyStreamIsDecodedAndSaidToBeIrreversible) {
    const Shape shapes[] = {Shapes[1], Shapes[5]};
    for (const Shape& s : shapes) {
        const Jpeg2000Image image = imageOf(s);
        testing_support::OpenJpegOptions lossy;
        lossy.irreversible = true;
        // Twenty to one: the 12-bit gray shape holds 64 * 48 * 12 / 8 = 4608 bytes, so about 230
        // remain, too few for samples that jump from one to the next.
        lossy.rate = 20;
        const std::vector<std::uint8_t> codestream =
            testing_support::encodeWithOpenJpeg(image, lossy);
        ASSERT_FALSE(codestream.empty());
        Jpeg2000Image decoded;
        const OFCondition result =
            pixels::decodeJpeg2000(codestream.data(), codestream.size(), decoded);
        ASSERT_TRUE(result.good()) << result.text();
        EXPECT_FALSE(decoded.reversible) << s.name;
        EXPECT_EQ(decoded.colourTransform, s.colourTransform) << s.name;
        EXPECT_EQ(decoded.samples.size(), image.samples.size());
        EXPECT_FALSE(decoded.samples == image.samples) << s.name << " decoded losslessly";
    }
}

TEST(Jpeg2000, AJp2FileIsDecodedAsItsCodestream) {
    const Jpeg2000Image image = imageOf(Shapes[5]);
    testing_support::OpenJpegOptions jp2;
    jp2.format = OPJ_CODEC_JP2;
    const std::vector<std::uint8_t> file = testing_support::encodeWithOpenJpeg(image, jp2);
    ASSERT_GT(file.size(), 12u);
    // The signature box is a length of four bytes and then the type, which begins with j. Checking
    // it proves that the helper made a JP2 file; otherwise the test would merely decode a bare
    // codestream.
    ASSERT_EQ(file[4], 'j');
    Jpeg2000Image decoded;
    const OFCondition result = pixels::decodeJpeg2000(file.data(), file.size(), decoded);
    ASSERT_TRUE(result.good()) << result.text();
    EXPECT_TRUE(decoded.reversible);
    EXPECT_TRUE(decoded.colourTransform);
    EXPECT_TRUE(decoded.samples == image.samples);
}

TEST(Jpeg2000, AStreamThatCannotBeDecodedFailsWithItsReason) {
    std::vector<std::uint8_t> good;
    ASSERT_TRUE(pixels::encodeJpeg2000Lossless(imageOf(Shapes[1]), good).good());
    testing_support::OpenJpegOptions mixed;
    mixed.lastComponentPrecision = 12;
    const std::vector<std::uint8_t> mixedPrecision =
        testing_support::encodeWithOpenJpeg(imageOf(Shapes[6]), mixed);
    ASSERT_FALSE(mixedPrecision.empty());
    // For the truncated streams the expected reason is the end of the common prefix, because the
    // words after it come from the decoder; the length check in the loop then demands that
    // something follows.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;  // a part of the text
    } cases[] = {
        {"Truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2),
         "cannot be decoded: "},
        {"HeaderOnly", std::vector<std::uint8_t>(good.begin(), good.begin() + 8),
         "cannot be decoded: "},
        {"NotJpeg2000", std::vector<std::uint8_t>(64, 0x7f),
         "starts with neither a codestream nor a JP2 signature"},
        {"Empty", {}, "starts with neither a codestream nor a JP2 signature"},
        {"ComponentsOfTwoPrecisions", mixedPrecision, "its components differ in size or precision"},
    };
    for (const Case& c : cases) {
        Jpeg2000Image decoded;
        const OFCondition result = pixels::decodeJpeg2000(c.bytes.data(), c.bytes.size(), decoded);
        ASSERT_TRUE(result.bad()) << c.name;
        const std::string text = result.text();
        // Searching backwards from position 0 can match at the start alone, so this asks whether
        // the text begins with the prefix.
        EXPECT_EQ(text.rfind("The JPEG 2000 codestream cannot be decoded: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
        // The reason is said, not only that it failed.
        EXPECT_GT(text.size(), std::string("The JPEG 2000 codestream cannot be decoded: .").size())
            << c.name;
    }
}

TEST(Jpeg2000, AnImageThatCannotBeEncodedFailsWithItsReason) {
    Jpeg2000Image outside = imageOf(Shapes[0]);
    // One above 255, the largest unsigned 8-bit sample.
    outside.samples[5] = 256;
    Jpeg2000Image short_ = imageOf(Shapes[0]);
    short_.samples.pop_back();
    Jpeg2000Image empty = imageOf(Shapes[0]);
    // The 703 samples stay, so they no longer fill the image either. The expected reason is the
    // size, which therefore has to be tested before the sample count.
    empty.width = 0;
    struct Case {
        const char* name;
        Jpeg2000Image image;
        const char* reason;
    } cases[] = {
        {"SampleOutsideItsPrecision", outside, "a sample is outside its precision"},
        {"SamplesMissing", short_, "its samples do not fill it"},
        {"NoWidth", empty, "its size is out of range"},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so that the empty vector asked for below shows that the failed call
        // cleared it.
        std::vector<std::uint8_t> codestream{1, 2, 3};
        const OFCondition result = pixels::encodeJpeg2000Lossless(c.image, codestream);
        ASSERT_TRUE(result.bad()) << c.name;
        EXPECT_EQ(std::string(result.text()),
                  std::string("The frame cannot be encoded as JPEG 2000: ") + c.reason + ".");
        EXPECT_TRUE(codestream.empty()) << c.name;
    }
}

}  // namespace
