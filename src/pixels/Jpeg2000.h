// JPEG 2000 codestreams as DICOM keeps them (one frame each), decoded and
// encoded again losslessly with OpenJPEG.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixels {

struct Jpeg2000Image {
    int width = 0;
    int height = 0;
    int components = 0;
    int precision = 0;  // bits per sample, the same for every component
    bool isSigned = false;
    // Whether the codestream had a multiple component transform (RCT when
    // reversible, ICT when not): its samples are given back as RGB.
    bool colourTransform = false;
    bool reversible = false;  // the 5/3 wavelet: lossless
    // Pixel by pixel, components interleaved, rows top to bottom.
    std::vector<std::int32_t> samples;
};

// Decodes one codestream (a J2K stream, or a JP2 file holding one) whole.
OFCondition decodeJpeg2000(const std::uint8_t* data, std::size_t size, Jpeg2000Image& image);

// Encodes losslessly (the reversible 5/3 wavelet, no quantisation) as a J2K
// codestream; with the reversible colour transform when `colourTransform`
// and three components.
OFCondition encodeJpeg2000Lossless(const Jpeg2000Image& image, std::vector<std::uint8_t>& codestream);

}  // namespace pixels
