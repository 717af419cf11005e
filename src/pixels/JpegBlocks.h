// Lossy JPEG (baseline and extended, 8 bits) blanked in the DCT domain with
// libjpeg-turbo's coefficient access: the blocks a box touches are made flat
// and every other block keeps its quantised coefficients. Nothing is
// decoded to pixels and encoded again, so the image loses nothing more.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PixelTypes.h"

namespace pixels {

// Blanks `boxes` (image pixels, clipped to the image) of one JPEG
// codestream: every 8x8 block of every component that a box touches, in
// that component's own sampling (a subsampled chroma block covers 16
// pixels), becomes a flat block of `fill` - one sample value per component,
// in the codestream's own colour space (gray; or Y, Cb, Cr), e.g. {0, 128,
// 128} for black in YCbCr - by its DC coefficient alone, every AC
// coefficient zero. Every other block keeps its coefficients; the
// quantisation tables, sampling, colour space and markers are kept.
// Fails with the reason for a codestream libjpeg-turbo cannot take (12-bit,
// lossless, arithmetic coded when unsupported, damaged).
OFCondition blankJpegBlocks(const std::uint8_t* codestream, std::size_t size,
                            const std::vector<Box>& boxes, const std::vector<int>& fill,
                            std::vector<std::uint8_t>& blanked);

// The pixels that blanking `box` changes in the decoded image: the box grown
// to the grid of the largest blocks (the MCU: 8x8, or 16x8 / 16x16 with
// subsampled chroma), clipped to the image.
OFCondition jpegBlankedArea(const std::uint8_t* codestream, std::size_t size, const Box& box,
                            Box& area);

// The quantised coefficients of each component, for comparing two images
// block by block: per component its size in blocks and 64 coefficients per
// block, block rows top to bottom.
struct JpegCoefficients {
    struct Component {
        int widthInBlocks = 0;
        int heightInBlocks = 0;
        std::vector<short> coefficients;
    };
    std::vector<Component> components;
};
OFCondition readJpegCoefficients(const std::uint8_t* codestream, std::size_t size,
                                 JpegCoefficients& coefficients);

}  // namespace pixels
