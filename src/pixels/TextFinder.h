// Finds the words drawn into a frame's pixels, with Tesseract 5 through its
// C++ API and Debian's English model. A cheap pass first finds the regions
// that can hold text (small, high-contrast shapes near either end of the
// stored range, in rows); only those are read, each rendered to 8 bits in
// the ways burned-in text shows: the file's window, the full stored range,
// and thresholds near both ends of the range. One finder holds one engine:
// one per thread, never shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PixelTypes.h"

namespace pixels {

class TextFinder {
  public:
    TextFinder();
    virtual ~TextFinder();
    TextFinder(const TextFinder&) = delete;
    TextFinder& operator=(const TextFinder&) = delete;

    // Whether the engine and its model could be loaded; else why not.
    bool ready() const;
    const std::string& error() const;

    // The regions of the frame that may hold text (the cheap pass).
    std::vector<Box> candidateRegions(const GrayFrame& frame) const;

    // The words read in the frame's candidate regions, in frame coordinates;
    // the same word read in several renderings is given once per rendering.
    virtual std::vector<Word> find(const GrayFrame& frame);

    // A line read in the frame, as far as its ink reaches along its rows:
    // the reader may leave out glyphs at either end, or a word, that it
    // could not read (half over air, half over anatomy, drawn thin), and
    // those go with the line. A column holds ink where a pixel of the
    // line's rows stands out from its ground at least half as far as the
    // line's own ink; the line reaches on over gaps as wide as a space.
    Box reach(const GrayFrame& frame, const Box& line) const;

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    std::string error_;
};

}  // namespace pixels
