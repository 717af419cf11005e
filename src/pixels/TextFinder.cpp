#include "TextFinder.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>

namespace pixels {

namespace {

// Burned-in text is drawn at one end of the range, so it is looked for at
// levels near each end: the stored range, the values the frame really takes
// (many frames use far less than their stored bits), and the window.
enum class Polarity { bright, dark };

struct Level {
    Polarity polarity;
    double value;     // bright: v >= value; dark: v <= value
    double contrast;  // how far a glyph must stand out from what surrounds it
};

// A region that may hold a line of text, with what the cheap pass saw there.
struct Region {
    Box box;
    int glyphHeight = 0;
    bool bright = false;
    bool dark = false;
};

struct Component {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
    long count = 0;
    long runs = 0;  // row runs: strokes cross a row in short runs
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

// Glyph sizes kept by the cheap pass, in pixels.
constexpr int minGlyphHeight = 4;
constexpr int maxGlyphHeight = 48;

bool passes(const Level& level, int v) {
    return level.polarity == Polarity::bright ? v >= level.value : v <= level.value;
}

int findRoot(std::vector<int>& parent, int i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

void unite(std::vector<int>& parent, int a, int b) {
    a = findRoot(parent, a);
    b = findRoot(parent, b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// The 8-connected components of the pixels passing `level`, found from runs
// of each row: cheap where the mask is sparse and where it is one large area.
// A level whose pixels break into more runs than this share of the frame's
// pixels is speckle (noise, texture) there: text, a few lines of glyphs,
// never makes so many, and a glyph among such speckle does not stand out
// from it either. Its components are not worth making.
constexpr int SpeckleRunsShare = 12;

std::vector<Component> components(const GrayFrame& frame, const Level& level) {
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> runs;
    std::vector<int> parent;
    std::size_t previousBegin = 0, previousEnd = 0;
    const int* row = frame.values.data();
    // The row's mask first, in a loop the compiler vectorises, then its runs
    // with memchr: most rows are all in or all out.
    std::vector<unsigned char> mask(static_cast<std::size_t>(frame.width) + 1, 0);
    const bool bright = level.polarity == Polarity::bright;
    const int threshold =
        static_cast<int>(bright ? std::ceil(level.value) : std::floor(level.value));
    const unsigned char* const maskBegin = mask.data();
    const unsigned char* const maskEnd = maskBegin + frame.width;
    for (int y = 0; y < frame.height; ++y, row += frame.width) {
        if (bright)
            for (int x = 0; x < frame.width; ++x) mask[x] = row[x] >= threshold;
        else
            for (int x = 0; x < frame.width; ++x) mask[x] = row[x] <= threshold;
        const std::size_t begin = runs.size();
        for (const unsigned char* at = maskBegin; at < maskEnd;) {
            const void* first = std::memchr(at, 1, static_cast<std::size_t>(maskEnd - at));
            if (!first) break;
            const unsigned char* start = static_cast<const unsigned char*>(first);
            // The extra byte past the row is 0 and ends the last run.
            const unsigned char* stop = static_cast<const unsigned char*>(
                std::memchr(start, 0, static_cast<std::size_t>(maskEnd - start) + 1));
            runs.push_back(
                {y, static_cast<int>(start - maskBegin), static_cast<int>(stop - maskBegin)});
            parent.push_back(static_cast<int>(parent.size()));
            at = stop;
        }
        const std::size_t end = runs.size();
        if (end > static_cast<std::size_t>(frame.width) * frame.height / SpeckleRunsShare)
            return {};
        // Runs of the row above touching this one (diagonals included).
        std::size_t p = previousBegin;
        for (std::size_t r = begin; r < end; ++r) {
            while (p < previousEnd && runs[p].x1 < runs[r].x0) ++p;
            for (std::size_t q = p; q < previousEnd && runs[q].x0 <= runs[r].x1; ++q)
                unite(parent, static_cast<int>(q), static_cast<int>(r));
        }
        previousBegin = begin;
        previousEnd = end;
    }
    std::vector<int> index(runs.size(), -1);
    std::vector<Component> result;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const int root = findRoot(parent, static_cast<int>(r));
        if (index[root] < 0) {
            index[root] = static_cast<int>(result.size());
            result.push_back({runs[r].x0, runs[r].y, runs[r].x1, runs[r].y + 1, 0, 0});
        }
        Component& c = result[index[root]];
        c.x0 = std::min(c.x0, runs[r].x0);
        c.x1 = std::max(c.x1, runs[r].x1);
        c.y1 = std::max(c.y1, runs[r].y + 1);
        c.count += runs[r].x1 - runs[r].x0;
        ++c.runs;
    }
    return result;
}

// Whether a component is shaped like a glyph (or a few touching glyphs) and
// stands out from the pixels around it: noise reaching the level, large
// areas such as air or bone and long edges are not.
bool glyphLike(const GrayFrame& frame, const Level& level, const Component& c) {
    const int w = c.width(), h = c.height();
    if (h < minGlyphHeight || h > maxGlyphHeight || w > 8 * h + 2 || c.count < 4) return false;
    const double fill = static_cast<double>(c.count) / (static_cast<double>(w) * h);
    // Strokes fill little of their box; a solid block or a round blob of
    // anatomy fills most of it.
    if (fill > 0.72 && w * 2 > h) return false;
    const double meanRun = static_cast<double>(c.count) / static_cast<double>(c.runs);
    if (meanRun > std::max(3.0, 0.4 * h)) return false;
    // The mean of the component against the ring around its box, leaving
    // out the ring's pixels that pass the level (its neighbours). The ring's
    // median and spread stand for the background and its noise: a glyph
    // stands out well beyond the noise, a cluster of noise does not.
    const int margin = std::max(2, h / 5);
    const int x0 = std::max(0, c.x0 - margin), x1 = std::min(frame.width, c.x1 + margin);
    const int y0 = std::max(0, c.y0 - margin), y1 = std::min(frame.height, c.y1 + margin);
    double inside = 0;
    long insideCount = 0;
    std::vector<int> ring;
    for (int y = y0; y < y1; ++y) {
        const int* row = frame.values.data() + static_cast<std::size_t>(y) * frame.width;
        const bool innerRow = y >= c.y0 && y < c.y1;
        for (int x = x0; x < x1; ++x) {
            const int v = row[x];
            if (innerRow && x >= c.x0 && x < c.x1) {
                if (passes(level, v)) {
                    inside += v;
                    ++insideCount;
                }
            } else if (!passes(level, v)) {
                ring.push_back(v);
            }
        }
    }
    if (insideCount == 0 || ring.size() < 4) return false;
    const auto middle = ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2);
    std::nth_element(ring.begin(), middle, ring.end());
    const double median = *middle;
    for (int& v : ring) v = static_cast<int>(std::abs(v - median));
    std::nth_element(ring.begin(), middle, ring.end());
    const double spread = 1.4826 * *middle;
    double difference = inside / insideCount - median;
    if (level.polarity == Polarity::dark) difference = -difference;
    return difference >= std::max(level.contrast, 4 * spread);
}

// The levels a frame is looked at: near both ends of its stored range, of
// the values it takes, and of its window; close levels once only.
std::vector<Level> levelsOf(const GrayFrame& frame) {
    const auto [lowest, highest] = std::minmax_element(frame.values.begin(), frame.values.end());
    const double actualMin = *lowest, actualMax = *highest;
    const double actualSpan = actualMax - actualMin;
    std::vector<Level> levels;
    if (actualSpan <= 0) return levels;
    auto add = [&](Polarity polarity, double end, double span) {
        if (span <= 0) return;
        // Text drawn exactly at the end, and antialiased or smaller text whose
        // strokes reach only part of the way.
        for (double fraction : {0.03, 0.1, 0.2, 0.35, 0.5}) {
            const double value =
                polarity == Polarity::bright ? end - fraction * span : end + fraction * span;
            // Levels no pixel reaches, or every pixel does, find nothing.
            if (value > actualMax || value < actualMin) continue;
            if (polarity == Polarity::bright ? value <= actualMin : value >= actualMax) continue;
            levels.push_back({polarity, value, std::max(1.0, 0.12 * span)});
        }
    };
    const double storedSpan = static_cast<double>(frame.storedMax) - frame.storedMin;
    add(Polarity::bright, frame.storedMax, storedSpan);
    add(Polarity::dark, frame.storedMin, storedSpan);
    add(Polarity::bright, actualMax, actualSpan);
    add(Polarity::dark, actualMin, actualSpan);
    if (frame.hasWindow && frame.windowWidth >= 1) {
        const double low = frame.windowCenter - 0.5 - (frame.windowWidth - 1) / 2;
        const double high = frame.windowCenter - 0.5 + (frame.windowWidth - 1) / 2;
        add(Polarity::bright, high, frame.windowWidth);
        add(Polarity::dark, low, frame.windowWidth);
    }
    std::sort(levels.begin(), levels.end(), [](const Level& a, const Level& b) {
        return a.polarity != b.polarity ? a.polarity < b.polarity : a.value < b.value;
    });
    std::vector<Level> distinct;
    for (const Level& level : levels) {
        if (!distinct.empty() && distinct.back().polarity == level.polarity &&
            std::abs(distinct.back().value - level.value) < 0.02 * actualSpan) {
            distinct.back().contrast = std::min(distinct.back().contrast, level.contrast);
            continue;
        }
        distinct.push_back(level);
    }
    return distinct;
}

// Glyphs side by side on a row, as line boxes of two glyphs or more.
void groupLines(std::vector<Component> glyphs, Polarity polarity, std::vector<Region>& lines) {
    std::sort(glyphs.begin(), glyphs.end(),
              [](const Component& a, const Component& b) { return a.x0 < b.x0; });
    std::vector<int> parent(glyphs.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (std::size_t a = 0; a < glyphs.size(); ++a) {
        const Component& ca = glyphs[a];
        for (std::size_t b = a + 1; b < glyphs.size(); ++b) {
            const Component& cb = glyphs[b];
            const int tallest = std::max(ca.height(), cb.height());
            // Letters, and words with a space between them.
            const int gap = tallest * 3 / 2 + 2;
            if (cb.x0 > ca.x1 + maxGlyphHeight * 2) break;
            const int shortest = std::min(ca.height(), cb.height());
            const int overlap = std::min(ca.y1, cb.y1) - std::max(ca.y0, cb.y0);
            if (shortest * 10 < tallest * 3 || overlap * 10 < shortest * 4) continue;
            if (cb.x0 - ca.x1 > gap) continue;
            unite(parent, static_cast<int>(a), static_cast<int>(b));
        }
    }
    std::vector<int> index(glyphs.size(), -1);
    std::vector<std::pair<Component, int>> groups;  // box, glyphs counted
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const int root = findRoot(parent, static_cast<int>(i));
        const Component& c = glyphs[i];
        // A wide component is several glyphs touching.
        const int counted = std::max(1, c.width() / std::max(1, c.height()));
        if (index[root] < 0) {
            index[root] = static_cast<int>(groups.size());
            groups.push_back({c, counted});
            continue;
        }
        auto& [box, count] = groups[index[root]];
        box.x0 = std::min(box.x0, c.x0);
        box.y0 = std::min(box.y0, c.y0);
        box.x1 = std::max(box.x1, c.x1);
        box.y1 = std::max(box.y1, c.y1);
        count += counted;
    }
    for (const auto& [box, count] : groups) {
        if (count < 2) continue;
        Region region;
        region.box = {box.x0, box.y0, box.width(), box.height()};
        region.glyphHeight = box.height();
        region.bright = polarity == Polarity::bright;
        region.dark = polarity == Polarity::dark;
        lines.push_back(region);
    }
}

bool sameLine(const Box& a, const Box& b) {
    const int overlapX = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const int overlapY = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    const int shortest = std::min(a.height, b.height);
    const int tallest = std::max(a.height, b.height);
    return overlapX >= -(shortest * 3 / 2 + 2) && overlapY * 2 >= shortest &&
           tallest <= 2 * shortest;
}

Box unionOf(const Box& a, const Box& b) {
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width);
    const int y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<Region> regionsOf(const GrayFrame& frame) {
    std::vector<Region> lines;
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.values.size() < static_cast<std::size_t>(frame.width) * frame.height)
        return lines;
    for (const Level& level : levelsOf(frame)) {
        std::vector<Component> glyphs;
        for (const Component& c : components(frame, level))
            if (glyphLike(frame, level, c)) glyphs.push_back(c);
        groupLines(std::move(glyphs), level.polarity, lines);
    }
    // The same line found at several levels, or in pieces, is one region.
    auto mergeLines = [&lines](const std::function<bool(const Box&, const Box&)>& together) {
        for (bool merged = true; merged;) {
            merged = false;
            for (std::size_t a = 0; a < lines.size() && !merged; ++a)
                for (std::size_t b = a + 1; b < lines.size(); ++b) {
                    if (!together(lines[a].box, lines[b].box)) continue;
                    lines[a].box = unionOf(lines[a].box, lines[b].box);
                    lines[a].glyphHeight = std::max(lines[a].glyphHeight, lines[b].glyphHeight);
                    lines[a].bright = lines[a].bright || lines[b].bright;
                    lines[a].dark = lines[a].dark || lines[b].dark;
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b));
                    merged = true;
                    break;
                }
        }
    };
    mergeLines(sameLine);
    // Room around the glyphs, for the reader and for the blanking: a glyph
    // at either end, should the cheap pass have missed one there.
    for (Region& region : lines) {
        const int padX = std::max(4, 2 * region.glyphHeight);
        const int padY = std::max(3, region.glyphHeight / 4);
        const int x0 = std::max(0, region.box.x - padX);
        const int y0 = std::max(0, region.box.y - padY);
        const int x1 = std::min(frame.width, region.box.x + region.box.width + padX);
        const int y1 = std::min(frame.height, region.box.y + region.box.height + padY);
        region.box = {x0, y0, x1 - x0, y1 - y0};
    }
    // Pieces of one line whose room overlaps (a line half over air, half
    // over anatomy, found at two levels far apart) are read as one.
    mergeLines([](const Box& a, const Box& b) {
        const int overlapX = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
        const int overlapY = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
        return overlapX > 0 && overlapY * 4 >= std::min(a.height, b.height) * 3;
    });
    return lines;
}

// Where Debian's English model is, or else the one TESSDATA_PREFIX names.
std::optional<std::string> tessdataDirectory() {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates = {"/usr/share/tesseract-ocr/5/tessdata"};
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
        candidates.emplace_back(prefix);
        candidates.push_back(fs::path(prefix) / "tessdata");
    }
    std::error_code ec;
    for (const fs::path& directory : candidates)
        if (fs::is_regular_file(directory / "eng.traineddata", ec)) return directory.string();
    return std::nullopt;
}

// One rendering of a region: 8 bits, text dark on light, scaled up.
struct Rendering {
    std::vector<unsigned char> pixels;
    int width = 0;
    int height = 0;
};

constexpr int renderBorder = 8;

// Tesseract's confidence above which a reading is taken as it stands.
constexpr float confident = 95;
// Below this, no rendering read the line well: it is read at another size.
constexpr float retryBelow = 80;
// At most this many lines of a frame are read again, so that anatomy taken
// for text cannot make the frame slow.
constexpr int maxRetries = 6;

// How a rendering shows one value of the frame, at (x, y), as 8 bits, and
// whether its text then shows dark, light or either.
using ToByte = std::function<int(int value, int x, int y)>;
enum class Ink { either, dark, light };
struct Way {
    ToByte toByte;
    Ink ink = Ink::either;
};

Rendering render(const GrayFrame& frame, const Box& box, int scale, const Way& way) {
    const ToByte& toByte = way.toByte;
    std::vector<unsigned char> crop(static_cast<std::size_t>(box.width) * box.height);
    for (int y = 0; y < box.height; ++y) {
        const int* row = frame.values.data() + static_cast<std::size_t>(box.y + y) * frame.width;
        for (int x = 0; x < box.width; ++x)
            crop[static_cast<std::size_t>(y) * box.width + x] =
                static_cast<unsigned char>(
                    std::clamp(toByte(row[box.x + x], box.x + x, box.y + y), 0, 255));
    }
    // Light background: the reader wants dark text. Where the ink's side is
    // not known, the ground is taken to be most of the region.
    std::vector<int> histogram(256, 0);
    for (unsigned char v : crop) ++histogram[v];
    int median = 0;
    for (std::size_t seen = 0; median < 255; ++median) {
        seen += histogram[median];
        if (seen * 2 >= crop.size()) break;
    }
    const bool invert = way.ink == Ink::either ? median < 128 : way.ink == Ink::light;
    if (invert)
        for (unsigned char& v : crop) v = static_cast<unsigned char>(255 - v);
    const unsigned char background = static_cast<unsigned char>(invert ? 255 - median : median);
    Rendering out;
    out.width = box.width * scale + 2 * renderBorder;
    out.height = box.height * scale + 2 * renderBorder;
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, background);
    for (int y = 0; y < box.height * scale; ++y) {
        const double sy = std::clamp((y + 0.5) / scale - 0.5, 0.0, box.height - 1.0);
        const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, box.height - 1);
        const double fy = sy - y0;
        for (int x = 0; x < box.width * scale; ++x) {
            const double sx = std::clamp((x + 0.5) / scale - 0.5, 0.0, box.width - 1.0);
            const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, box.width - 1);
            const double fx = sx - x0;
            auto at = [&](int cx, int cy) {
                return static_cast<double>(crop[static_cast<std::size_t>(cy) * box.width + cx]);
            };
            const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                             (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
            out.pixels[static_cast<std::size_t>(y + renderBorder) * out.width + x + renderBorder] =
                static_cast<unsigned char>(std::lround(v));
        }
    }
    return out;
}

// A region's glyphs with the ground under them taken away: the ground is the
// region closed (dark glyphs) or opened (bright ones) by a square larger
// than a stroke, which keeps the ground's edges and gradients and drops the
// strokes. What is left, the glyphs' depth below or height above their
// ground, is shown dark on light, full depth at `full`: text that crosses
// from air onto anatomy, or lies over a gradient, reads as one line.
std::vector<int> withoutGround(const GrayFrame& frame, const Box& box, bool dark, int glyphHeight) {
    const int w = box.width, h = box.height;
    std::vector<int> crop(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            crop[static_cast<std::size_t>(y) * w + x] =
                frame.values[static_cast<std::size_t>(box.y + y) * frame.width + box.x + x];
    const int radius = std::max(2, glyphHeight / 4);
    // One pass of a separable filter: the max (or min) over a window along
    // rows, then along columns.
    auto filter = [&](const std::vector<int>& in, bool takeMax) {
        auto better = [takeMax](int a, int b) { return takeMax ? std::max(a, b) : std::min(a, b); };
        std::vector<int> rows(in.size()), out(in.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = in[static_cast<std::size_t>(y) * w + x];
                for (int k = std::max(0, x - radius); k <= std::min(w - 1, x + radius); ++k)
                    v = better(v, in[static_cast<std::size_t>(y) * w + k]);
                rows[static_cast<std::size_t>(y) * w + x] = v;
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = rows[static_cast<std::size_t>(y) * w + x];
                for (int k = std::max(0, y - radius); k <= std::min(h - 1, y + radius); ++k)
                    v = better(v, rows[static_cast<std::size_t>(k) * w + x]);
                out[static_cast<std::size_t>(y) * w + x] = v;
            }
        return out;
    };
    // Closing (max, then min) for dark glyphs, opening for bright ones.
    const std::vector<int> ground = filter(filter(crop, dark), !dark);
    std::vector<int> depth(crop.size());
    for (std::size_t i = 0; i < crop.size(); ++i)
        depth[i] = dark ? ground[i] - crop[i] : crop[i] - ground[i];
    return depth;
}

// What one reading gave: how many words, and the least confident of them.
struct Reading {
    std::size_t words = 0;
    float lowest = 100;
    bool textLike = false;  // a word of two letters or digits, read with some confidence
};

// Reads one rendering of `box` and adds its words, in frame coordinates.
Reading read(tesseract::TessBaseAPI& api, const Rendering& image, const Box& box, int scale,
             int& lineIndex, std::vector<Word>& words) {
    Reading reading;
    api.SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
    api.SetSourceResolution(300);
    if (api.Recognize(nullptr) != 0) return reading;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return reading;
    auto toFrame = [&](int left, int top, int right, int bottom) {
        const int x0 = box.x + (left - renderBorder) / scale;
        const int y0 = box.y + (top - renderBorder) / scale;
        const int x1 = box.x + (right - renderBorder + scale - 1) / scale;
        const int y1 = box.y + (bottom - renderBorder + scale - 1) / scale;
        const int cx0 = std::clamp(x0, box.x, box.x + box.width);
        const int cy0 = std::clamp(y0, box.y, box.y + box.height);
        const int cx1 = std::clamp(x1, box.x, box.x + box.width);
        const int cy1 = std::clamp(y1, box.y, box.y + box.height);
        return Box{cx0, cy0, cx1 - cx0, cy1 - cy0};
    };
    Box line;
    do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        int left, top, right, bottom;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            ++lineIndex;
            if (it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                line = toFrame(left, top, right, bottom);
        }
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!text) continue;
        std::string word(text.get());
        const auto first = word.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        word = word.substr(first, word.find_last_not_of(" \t\r\n") - first + 1);
        if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
        Word found;
        found.text = word;
        found.box = toFrame(left, top, right, bottom);
        found.line = line.empty() ? found.box : line;
        found.lineIndex = lineIndex;
        found.confidence = it->Confidence(tesseract::RIL_WORD);
        reading.lowest = std::min(reading.lowest, found.confidence);
        const auto alphanumeric = std::count_if(word.begin(), word.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        });
        if (alphanumeric >= 2 && found.confidence >= 40) reading.textLike = true;
        ++reading.words;
        words.push_back(std::move(found));
    } while (it->Next(tesseract::RIL_WORD));
    return reading;
}

}  // namespace

struct TextFinder::Engine {
    tesseract::TessBaseAPI api;
};

TextFinder::TextFinder() {
    const std::optional<std::string> directory = tessdataDirectory();
    if (!directory) {
        error_ = "The English text recognition model (eng.traineddata) was not found.";
        return;
    }
    auto engine = std::make_unique<Engine>();
    // Some of Tesseract's settings (debug_file among them) are the process's,
    // not the engine's: engines are set up one at a time.
    static std::mutex settingUp;
    const std::lock_guard lock(settingUp);
    engine->api.SetVariable("debug_file", "/dev/null");
    if (engine->api.Init(directory->c_str(), "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        error_ = "The text recognition model in " + *directory + " could not be loaded.";
        return;
    }
    engine->api.SetVariable("debug_file", "/dev/null");
    // Every rendering is given dark on light already.
    engine->api.SetVariable("tessedit_do_invert", "0");
    // A block rather than a single line: a region may hold two lines that
    // run close together.
    engine->api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    engine_ = std::move(engine);
}

TextFinder::~TextFinder() = default;

bool TextFinder::ready() const { return engine_ != nullptr; }

const std::string& TextFinder::error() const { return error_; }

std::vector<Box> TextFinder::candidateRegions(const GrayFrame& frame) const {
    std::vector<Box> boxes;
    for (const Region& region : regionsOf(frame)) boxes.push_back(region.box);
    return boxes;
}

Box TextFinder::reach(const GrayFrame& frame, const Box& line) const {
    if (line.empty() || frame.width <= 0 || frame.height <= 0 ||
        frame.values.size() < static_cast<std::size_t>(frame.width) * frame.height)
        return line;
    // The line's rows across the whole frame, with their ground taken away
    // on either side: the ink's depth, dark or bright.
    const int y0 = std::clamp(line.y, 0, frame.height - 1);
    const int y1 = std::clamp(line.y + line.height, y0 + 1, frame.height);
    const int margin = std::max(2, line.height / 2);
    const Box band{0, std::max(0, y0 - margin), frame.width,
                   std::min(frame.height, y1 + margin) - std::max(0, y0 - margin)};
    const std::vector<int> dark = withoutGround(frame, band, true, line.height);
    const std::vector<int> bright = withoutGround(frame, band, false, line.height);
    auto columnDepth = [&](int x) {
        int deepest = 0;
        for (int y = y0; y < y1; ++y) {
            const std::size_t i = static_cast<std::size_t>(y - band.y) * band.width + x;
            deepest = std::max({deepest, dark[i], bright[i]});
        }
        return deepest;
    };
    const int x0 = std::clamp(line.x, 0, frame.width - 1);
    const int x1 = std::clamp(line.x + line.width, x0 + 1, frame.width);
    std::vector<int> inside;
    for (int x = x0; x < x1; ++x) inside.push_back(columnDepth(x));
    const auto at = inside.begin() + static_cast<std::ptrdiff_t>(inside.size() * 3 / 4);
    std::nth_element(inside.begin(), at, inside.end());
    const int inked = std::max(1, *at / 2);
    // Over gaps as wide as a space between words.
    const int widestGap = std::max(3, line.height * 3 / 2);
    int left = x0;
    for (int x = x0 - 1, gap = 0; x >= 0 && gap <= widestGap; --x) {
        if (columnDepth(x) >= inked) {
            left = x;
            gap = 0;
        } else {
            ++gap;
        }
    }
    int right = x1;
    for (int x = x1, gap = 0; x < frame.width && gap <= widestGap; ++x) {
        if (columnDepth(x) >= inked) {
            right = x + 1;
            gap = 0;
        } else {
            ++gap;
        }
    }
    return {std::min(line.x, left), line.y, std::max(line.x + line.width, right) - std::min(line.x, left),
            line.height};
}

std::vector<Word> TextFinder::find(const GrayFrame& frame) {
    std::vector<Word> words;
    if (!engine_) return words;
    int lineIndex = 0;
    int retries = 0;
    for (const Region& region : regionsOf(frame)) {
        const Box& box = region.box;
        int cropMin = frame.values[static_cast<std::size_t>(box.y) * frame.width + box.x];
        int cropMax = cropMin;
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x) {
                const int v = frame.values[static_cast<std::size_t>(y) * frame.width + x];
                cropMin = std::min(cropMin, v);
                cropMax = std::max(cropMax, v);
            }
        const double span = std::max(1, cropMax - cropMin);
        std::vector<Way> renderings;
        // The ink's side, when the cheap pass saw it on one side only.
        const Ink ink = region.dark == region.bright ? Ink::either
                        : region.dark                ? Ink::dark
                                                     : Ink::light;
        // The region's own range, stretched.
        renderings.push_back(
            {[=](int v, int, int) { return static_cast<int>((v - cropMin) * 255.0 / span); },
             ink});
        // Thresholds near the ends, for text over anatomy.
        if (region.bright) {
            const double level = cropMax - 0.3 * span;
            renderings.push_back({[=](int v, int, int) { return v >= level ? 255 : 0; }, Ink::light});
        }
        if (region.dark) {
            const double level = cropMin + 0.3 * span;
            renderings.push_back({[=](int v, int, int) { return v <= level ? 0 : 255; }, Ink::dark});
        }
        // The glyphs' depth against their own ground, for text that crosses
        // from air onto anatomy or lies over a gradient. Full depth is a few
        // times the ground's own (its noise), or a quarter of the deepest
        // strokes' where the ground is flat, but never more than theirs:
        // shallow strokes over anatomy show as dark as deep ones over air.
        for (const bool dark : {true, false}) {
            if (dark ? !region.dark : !region.bright) continue;
            auto depth = std::make_shared<std::vector<int>>(
                withoutGround(frame, box, dark, region.glyphHeight));
            std::vector<int> sorted(*depth);
            auto percentile = [&](int share) {
                const auto at =
                    sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * share / 100);
                std::nth_element(sorted.begin(), at, sorted.end());
                return static_cast<double>(*at);
            };
            // The ground's noise, below `floor`, shows as ground.
            const double typical = percentile(50);
            const double deepest = std::max(1.0, percentile(97));
            const double floor = std::min(2 * typical, deepest / 2);
            const double full =
                std::max(floor + 1, std::min(deepest, std::max(deepest / 4, 4 * typical)));
            const Box b = box;
            renderings.push_back({[depth, b, floor, full](int, int x, int y) {
                                      const int d = (*depth)[static_cast<std::size_t>(y - b.y) *
                                                                 b.width +
                                                             (x - b.x)];
                                      return static_cast<int>(std::lround(
                                          std::clamp((d - floor) / (full - floor), 0.0, 1.0) *
                                          255));
                                  },
                                  Ink::light});
        }
        // The file's window, as the text was seen.
        if (frame.hasWindow && frame.windowWidth >= 1) {
            const double low = frame.windowCenter - 0.5 - (frame.windowWidth - 1) / 2;
            const double width = std::max(1.0, frame.windowWidth - 1);
            renderings.push_back(
                {[=](int v, int, int) { return static_cast<int>(std::lround((v - low) / width * 255)); },
                 frame.inverted && ink != Ink::either ? (ink == Ink::dark ? Ink::light : Ink::dark)
                                                      : ink});
        }
        // Small text is read better larger; a line read without confidence
        // is read again at another size, which often mends a misread glyph.
        const int scale =
            std::clamp(static_cast<int>(std::lround(32.0 / region.glyphHeight)), 1, 4);
        float best = -1;
        bool textLike = false;
        for (const Way& way : renderings) {
            const Reading reading =
                read(engine_->api, render(frame, box, scale, way), box, scale, lineIndex, words);
            if (reading.words > 0) best = std::max(best, reading.lowest);
            textLike = textLike || reading.textLike;
            if (best >= confident) break;
        }
        if (textLike && best < retryBelow && retries < maxRetries) {
            ++retries;
            const int other = scale >= 3 ? scale - 1 : scale + 1;
            for (std::size_t i = 0; i < std::min<std::size_t>(2, renderings.size()); ++i)
                read(engine_->api, render(frame, box, other, renderings[i]), box, other, lineIndex,
                     words);
        }
    }
    return words;
}

}  // namespace pixels
