// The pixel data of one data set as frames that can be read and blanked, in
// every encoding the pixel check treats: native (8, 16 and 32 bits, signed or
// not, MONOCHROME1/2, RGB, YBR_FULL, PALETTE COLOR, either planar
// configuration, any number of frames); RLE, JPEG Lossless and JPEG-LS
// lossless, decoded with DCMTK's codecs and encoded again, losslessly, in
// the same transfer syntax; JPEG 2000 (lossless or lossy, gray or colour
// with either transform), decoded with OpenJPEG, its changed frames encoded
// again losslessly in the same transfer syntax; and lossy JPEG (baseline and
// extended, 8 bits; MONOCHROME1/2, RGB, YBR_FULL, YBR_FULL_422), decoded
// with DCMTK's codec for reading and blanked block by block in each frame's
// own codestream, never encoded again. Made by the file's task for one data
// set; holds no patient logic, no paths, no reports.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "PixelTypes.h"

namespace pixels {

class PixelFrames {
  public:
    // Opens the top-level pixel data of `dataset`. A data set without pixel
    // data opens with no frames. An encoding the check cannot read (anything
    // DCMTK or OpenJPEG cannot decode) fails with its reason, e.g. "Pixel
    // data of 1 bits allocated cannot be checked for text.". A JPEG 2000
    // codestream must agree with Rows, Columns, Samples per Pixel, Bits
    // Stored and Pixel Representation.
    static OFCondition open(DcmDataset& dataset, std::unique_ptr<PixelFrames>& frames);
    ~PixelFrames();
    PixelFrames(const PixelFrames&) = delete;
    PixelFrames& operator=(const PixelFrames&) = delete;

    std::size_t frameCount() const;
    int rows() const;
    int columns() const;

    // The frame as one plane of values, with its stored range, the file's
    // window and whether it is MONOCHROME1.
    GrayFrame gray(std::size_t frame) const;

    // Sets every pixel of `box` (clipped to the frame) in frame `frame` to
    // the frame's background: the lowest stored value, the highest for
    // MONOCHROME1, black for colour (the palette entry nearest black for
    // PALETTE COLOR), in every sample and plane. Lossy JPEG changes whole
    // blocks: the box is grown to the largest blocks (8x8 to 16x16 pixels)
    // and the frame read afterwards shows what the file will.
    void blank(std::size_t frame, const Box& box);

    // Clears the bits above the stored bits of every value of every frame
    // (overlays kept in unused high bits); answers whether any was set.
    bool clearUnusedBits();

    // Whether anything was changed since open.
    bool changed() const;

    // Puts the changes back into the data set: native pixel data in place;
    // compressed pixel data encoded again in its transfer syntax, losslessly.
    // JPEG 2000 keeps its transfer syntax and lossy attributes; a changed
    // colour frame takes the reversible transform, and a file in YBR_ICT is
    // then encoded again whole and becomes YBR_RCT. Lossy JPEG is blanked in
    // the blocks of each changed frame's codestream (every other block, frame
    // and attribute stays as it was). Nothing happens when nothing changed.
    OFCondition commit();

  private:
    struct Impl;
    explicit PixelFrames(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pixels
