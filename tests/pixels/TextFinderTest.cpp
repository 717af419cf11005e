// The text finder: lines drawn into frames with a real font, at the sizes,
// colours and over the backgrounds burned-in text comes in, are found by the
// cheap pass and read; frames without text give nothing.
#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FontApplication.h"
#include "TextFinder.h"

namespace {

using pixels::Box;
using pixels::GrayFrame;
using pixels::TextFinder;
using pixels::Word;

enum class Background { flat, noisy, graded, anatomy };

// A frame of `size` pixels over the given background, in a range of `bits`
// stored bits, signed or not; the background lies in the lower middle of
// the range, the window shows the middle half of it.
GrayFrame backgroundFrame(int size, int bits, bool isSigned, Background background,
                          unsigned seed = 7) {
    GrayFrame frame;
    frame.width = frame.height = size;
    frame.storedMin = isSigned ? -(1 << (bits - 1)) : 0;
    frame.storedMax = isSigned ? (1 << (bits - 1)) - 1 : (1 << bits) - 1;
    const double span = frame.storedMax - frame.storedMin;
    frame.hasWindow = true;
    frame.windowCenter = frame.storedMin + 0.5 * span;
    frame.windowWidth = 0.5 * span;
    frame.values.resize(static_cast<std::size_t>(size) * size);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 0.03);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double v = 0.35;  // a fraction of the range
            if (background == Background::graded) v = 0.15 + 0.6 * x / size;
            if (background == Background::noisy) v += noise(random);
            // Tissue: texture and noise across the whole frame.
            if (background == Background::anatomy)
                v = 0.45 + 0.1 * std::sin(x / 7.0) * std::cos(y / 9.0) + noise(random) * 0.6;
            frame.values[static_cast<std::size_t>(y) * size + x] =
                std::clamp(static_cast<int>(std::lround(frame.storedMin + v * span)),
                           frame.storedMin, frame.storedMax);
        }
    return frame;
}

// Draws `text` at (x, y) (its top left), `pixelSize` high, blending the
// font's coverage from the background to `value` (with antialiasing, or in
// one value as modalities draw it); answers the box drawn.
Box drawText(GrayFrame& frame, const std::string& text, int x, int y, int pixelSize, int value,
             bool antialiased = true) {
    testing_support::ensureFontApplication();
    QImage image(frame.width, frame.height, QImage::Format_Grayscale8);
    image.fill(0);
    QFont font("DejaVu Sans");
    font.setPixelSize(pixelSize);
    if (!antialiased) font.setStyleStrategy(QFont::NoAntialias);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QPoint(x, y + painter.fontMetrics().ascent()), QString::fromStdString(text));
    painter.end();
    int x0 = frame.width, y0 = frame.height, x1 = -1, y1 = -1;
    for (int py = 0; py < frame.height; ++py) {
        const uchar* line = image.constScanLine(py);
        for (int px = 0; px < frame.width; ++px) {
            if (line[px] == 0) continue;
            int& v = frame.values[static_cast<std::size_t>(py) * frame.width + px];
            v = static_cast<int>(std::lround(v + (value - v) * (line[px] / 255.0)));
            x0 = std::min(x0, px), y0 = std::min(y0, py);
            x1 = std::max(x1, px), y1 = std::max(y1, py);
        }
    }
    return x1 < 0 ? Box{} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The box `text` covers when drawn alone, on a blank frame.
Box drawnBox(int size, const std::string& text, int x, int y, int pixelSize, bool antialiased) {
    GrayFrame blank;
    blank.width = blank.height = size;
    blank.values.assign(static_cast<std::size_t>(size) * size, 0);
    return drawText(blank, text, x, y, pixelSize, 255, antialiased);
}

bool overlaps(const Box& a, const Box& b) {
    return std::min(a.x + a.width, b.x + b.width) > std::max(a.x, b.x) &&
           std::min(a.y + a.height, b.y + b.height) > std::max(a.y, b.y);
}

bool inside(const Box& inner, const Box& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Edit distance, for reading that is nearly right.
int distance(const std::string& a, const std::string& b) {
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Whether `expected` was read (at most one error in words of 5 or more)
// with its box overlapping where it was drawn.
bool wasRead(const std::vector<Word>& words, const std::string& expected, const Box& drawn) {
    const int allowed = expected.size() >= 5 ? 1 : 0;
    return std::any_of(words.begin(), words.end(), [&](const Word& word) {
        return distance(upper(word.text), upper(expected)) <= allowed &&
               overlaps(word.box, drawn) && overlaps(word.line, drawn);
    });
}

std::string describe(const Box& box) {
    return "(" + std::to_string(box.x) + "," + std::to_string(box.y) + " " +
           std::to_string(box.width) + "x" + std::to_string(box.height) + ")";
}

std::string describe(const std::vector<Box>& boxes) {
    std::string out;
    for (const Box& box : boxes) out += describe(box) + " ";
    return out;
}

std::string describe(const std::vector<Word>& words) {
    std::string out;
    for (const Word& word : words) out += "[" + word.text + "] ";
    return out;
}

class TextFinderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { finder_ = new TextFinder(); }
    static void TearDownTestSuite() {
        delete finder_;
        finder_ = nullptr;
    }
    static TextFinder* finder_;
};

TextFinder* TextFinderTest::finder_ = nullptr;

TEST_F(TextFinderTest, LoadsTheEnglishModel) {
    EXPECT_TRUE(finder_->ready()) << finder_->error();
    EXPECT_TRUE(finder_->error().empty());
}

// The value text is drawn in: an end of the stored range, the bright end
// of the window, or the top of what the frame's data reach, far from the
// stored ends, in a frame without a window.
enum class Ink { white, black, windowTop, dataTop };

struct DrawnCase {
    const char* name;
    int pixelSize;
    Ink ink;
    Background background;
    int bits;
    bool isSigned;
    bool antialiased;
    std::vector<std::string> lines;  // words separated by spaces
};

void PrintTo(const DrawnCase& c, std::ostream* out) { *out << c.name; }

class DrawnTextTest : public TextFinderTest, public ::testing::WithParamInterface<DrawnCase> {};

constexpr int frameSize = 320;

int inkValue(const GrayFrame& frame, Ink ink) {
    switch (ink) {
        case Ink::white:
            return frame.storedMax;
        case Ink::black:
            return frame.storedMin;
        case Ink::windowTop:
            return static_cast<int>(frame.windowCenter + frame.windowWidth / 2);
        case Ink::dataTop:
            return frame.storedMin + (frame.storedMax - frame.storedMin) * 45 / 100;
    }
    return 0;
}

// Every word of every line drawn is read where it was drawn, and the cheap
// pass keeps each line whole inside one region.
TEST_P(DrawnTextTest, ReadsTheWordsWhereTheyWereDrawn) {
    ASSERT_TRUE(finder_->ready()) << finder_->error();
    const DrawnCase& c = GetParam();
    GrayFrame frame = backgroundFrame(frameSize, c.bits, c.isSigned, c.background);
    frame.hasWindow = c.ink != Ink::dataTop;
    const int value = inkValue(frame, c.ink);
    struct Drawn {
        std::string word;
        Box box;
    };
    std::vector<Drawn> drawn;
    std::vector<Box> lineBoxes;
    int y = 12;
    for (const std::string& line : c.lines) {
        lineBoxes.push_back(drawText(frame, line, 10, y, c.pixelSize, value, c.antialiased));
        // Each word's own box: from the end of the text before it to its end.
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            const Box whole =
                drawnBox(frameSize, line.substr(0, end), 10, y, c.pixelSize, c.antialiased);
            const Box lead = start == 0 ? Box{}
                                        : drawnBox(frameSize, line.substr(0, start), 10, y,
                                                   c.pixelSize, c.antialiased);
            const int x0 = lead.empty() ? whole.x : lead.x + lead.width;
            drawn.push_back({line.substr(start, end - start),
                             Box{x0, whole.y, whole.x + whole.width - x0, whole.height}});
            start = end + 1;
        }
        y += c.pixelSize * 2;
    }
    const std::vector<Box> regions = finder_->candidateRegions(frame);
    for (const Box& line : lineBoxes)
        EXPECT_TRUE(std::any_of(regions.begin(), regions.end(),
                                [&](const Box& region) { return inside(line, region); }))
            << "line " << describe(line) << " not within one region of " << describe(regions);
    const std::vector<Word> words = finder_->find(frame);
    for (const Drawn& d : drawn)
        EXPECT_TRUE(wasRead(words, d.word, d.box))
            << d.word << " not read; read: " << describe(words);
}

const std::vector<std::string> identityLines = {"MORGAN ELLEN", "481516234", "04/21/1968",
                                                "2014 Mar 02"};

INSTANTIATE_TEST_SUITE_P(
    TextFinder, DrawnTextTest,
    ::testing::Values(DrawnCase{"White10FlatEightBits", 10, Ink::white, Background::flat, 8, false,
                                true, identityLines},
                      DrawnCase{"White12NoisyTwelveBits", 12, Ink::white, Background::noisy, 12,
                                false, true, identityLines},
                      DrawnCase{"Black14GradedTwelveBits", 14, Ink::black, Background::graded, 12,
                                false, true, identityLines},
                      DrawnCase{"Black16NoisyEightBits", 16, Ink::black, Background::noisy, 8,
                                false, true, identityLines},
                      DrawnCase{"White24GradedTwelveBits",
                                24,
                                Ink::white,
                                Background::graded,
                                12,
                                false,
                                true,
                                {"MORGAN ELLEN", "04/21/1968"}},
                      DrawnCase{"Black10FlatTwelveBits",
                                10,
                                Ink::black,
                                Background::flat,
                                12,
                                false,
                                true,
                                {"MORGAN ELLEN", "2014 Mar 02"}},
                      DrawnCase{"White8FlatTwelveBits",
                                8,
                                Ink::white,
                                Background::flat,
                                12,
                                false,
                                true,
                                {"MORGAN ELLEN"}},
                      DrawnCase{"White40NoisySixteenBits",
                                40,
                                Ink::white,
                                Background::noisy,
                                16,
                                false,
                                true,
                                {"MORGAN", "04/21/1968"}},
                      DrawnCase{"WindowTop12AnatomySignedSixteenBits", 12, Ink::windowTop,
                                Background::anatomy, 16, true, true, identityLines},
                      DrawnCase{"Black14AnatomySignedTwelveBitsUnsmoothed", 14, Ink::black,
                                Background::anatomy, 12, true, false, identityLines},
                      DrawnCase{"DataTop12FlatSixteenBitsUnsmoothed", 12, Ink::dataTop,
                                Background::flat, 16, false, false, identityLines}),
    [](const ::testing::TestParamInfo<DrawnCase>& info) { return std::string(info.param.name); });

// Noise and a large bright disk standing for anatomy: nothing to read, and
// the cheap pass says so without running the reader.
TEST_F(TextFinderTest, AFrameWithoutTextGivesNoRegionAndNoWords) {
    for (int bits : {8, 12}) {
        GrayFrame frame = backgroundFrame(512, bits, false, Background::noisy, 11);
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0, 0.03 * frame.storedMax);
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x)
                if ((x - 256) * (x - 256) + (y - 270) * (y - 270) < 180 * 180)
                    frame.values[static_cast<std::size_t>(y) * 512 + x] = std::clamp(
                        static_cast<int>(std::lround(0.8 * frame.storedMax + noise(random))), 0,
                        frame.storedMax);
        EXPECT_TRUE(finder_->candidateRegions(frame).empty())
            << bits << " bits: " << describe(finder_->candidateRegions(frame));
        EXPECT_TRUE(finder_->find(frame).empty())
            << bits << " bits: " << describe(finder_->find(frame));
    }
}

// A line given by its first word reaches as far as its ink along its rows,
// over the spaces between words, dark ink or bright, over flat and noisy
// ground and a gradient; not over a wide gap, nor onto the line below.
TEST_F(TextFinderTest, ALineReachesAsFarAsItsInk) {
    struct Case {
        Background background;
        bool dark;
    };
    for (const Case c : {Case{Background::flat, false}, Case{Background::noisy, true},
                         Case{Background::graded, true}, Case{Background::anatomy, false}}) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.background) << (c.dark ? " dark" : " bright"));
        GrayFrame frame = backgroundFrame(320, 12, false, c.background);
        const int ink = c.dark ? frame.storedMin : frame.storedMax;
        const Box first = drawText(frame, "MORGAN", 10, 20, 14, ink);
        const Box whole = drawText(frame, "MORGAN ELLEN F", 10, 20, 14, ink);
        const Box far = drawText(frame, "PORTABLE", 250, 20, 14, ink);
        const Box below = drawText(frame, "481516234", 10, 44, 14, ink);
        const Box reached = finder_->reach(frame, first);
        // The faintest antialiased column at an end is the blank's padding's.
        EXPECT_LE(reached.x, whole.x + 1) << describe(reached);
        EXPECT_GE(reached.x + reached.width, whole.x + whole.width - 1) << describe(reached);
        EXPECT_LT(reached.x + reached.width, far.x) << describe(reached);
        EXPECT_EQ(reached.y, first.y);
        EXPECT_EQ(reached.height, first.height);
        EXPECT_LT(reached.y + reached.height, below.y);
    }
}

}  // namespace

namespace {

// One finder per thread: two read their own frames at the same time, each
// as it reads alone.
TEST(TextFinderThreads, FindersInTwoThreadsReadTheirOwnFrames) {
    const std::vector<std::string> texts = {"MORGAN ELLEN", "481516234"};
    std::vector<GrayFrame> frames;
    std::vector<Box> boxes;
    for (const std::string& text : texts) {
        frames.push_back(backgroundFrame(frameSize, 12, false, Background::noisy));
        boxes.push_back(drawText(frames.back(), text, 20, 40, 14, frames.back().storedMax));
    }
    std::vector<std::vector<Word>> found(texts.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < texts.size(); ++i)
            threads.emplace_back([&, i] {
                TextFinder finder;
                for (int round = 0; round < 3 && finder.ready(); ++round) {
                    std::vector<Word> words = finder.find(frames[i]);
                    found[i].insert(found[i].end(), words.begin(), words.end());
                }
            });
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_TRUE(wasRead(found[0], "MORGAN", boxes[0])) << describe(found[0]);
    EXPECT_TRUE(wasRead(found[0], "ELLEN", boxes[0])) << describe(found[0]);
    EXPECT_TRUE(wasRead(found[1], "481516234", boxes[1])) << describe(found[1]);
    for (const Word& word : found[1]) EXPECT_EQ(word.text.find("MORGAN"), std::string::npos);
}

}  // namespace
