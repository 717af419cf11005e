// Codestreams for the tests made with OpenJPEG directly, in the forms the
// program's own encoder never writes: lossy (the 9/7 wavelet at a rate), in
// a JP2 file, or with components of different precisions.
#pragma once

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Jpeg2000.h"

namespace testing_support {

// The defaults ask for a lossless codestream: the reversible wavelet, no rate limit and one
// precision throughout.
struct OpenJpegOptions {
    bool irreversible = false;
    float rate = 0;  // compression ratio; 0 keeps every bit
    OPJ_CODEC_FORMAT format = OPJ_CODEC_J2K;
    int lastComponentPrecision = 0;  // when set, the last component's own
};

// Copies the interleaved samples into OpenJPEG's one array per component, then encodes through a
// stream whose callbacks write to a vector in memory. A failed encoder step gives an empty vector,
// which the callers have to check.
inline std::vector<std::uint8_t> encodeWithOpenJpeg(const pixels::Jpeg2000Image& image,
                                                    const OpenJpegOptions& options) {
    struct Out {
        std::vector<std::uint8_t> bytes;
        std::size_t position = 0;
    } out;
    const int n = image.components;
    std::vector<opj_image_cmptparm_t> parameters(n);
    for (int c = 0; c < n; ++c) {
        opj_image_cmptparm_t& p = parameters[c];
        std::memset(&p, 0, sizeof p);
        p.dx = p.dy = 1;
        p.w = image.width;
        p.h = image.height;
        p.prec = c == n - 1 && options.lastComponentPrecision ? options.lastComponentPrecision
                                                              : image.precision;
        p.sgnd = image.isSigned;
    }
    opj_image_t* source =
        opj_image_create(n, parameters.data(), n == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
    // The image's extent is not derived from the components, and left at zero it would describe an
    // empty picture.
    source->x1 = image.width;
    source->y1 = image.height;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    for (int c = 0; c < n; ++c)
        for (std::size_t p = 0; p < pixels; ++p)
            source->comps[c].data[p] = image.samples[p * n + c];

    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.irreversible = options.irreversible;
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = options.rate;
    // Makes the encoder allocate by the ratio in tcp_rates; the single quality layer takes the
    // first of them.
    cp.cp_disto_alloc = 1;
    cp.tcp_mct = image.colourTransform && n == 3;
    // Three resolutions mean two wavelet splits: 24 by 20 pixels come down to 6 by 5.
    cp.numresolution = 3;
    opj_codec_t* codec = opj_create_compress(options.format);
    opj_stream_t* stream = opj_stream_create(4096, OPJ_FALSE);
    opj_stream_set_user_data(stream, &out, nullptr);
    // Writes at the current position and not at the end, because the JP2 writer goes back to fill
    // in the length of the codestream's box once it is known.
    opj_stream_set_write_function(stream, [](void* from, OPJ_SIZE_T count, void* user) {
        auto* o = static_cast<Out*>(user);
        if (o->bytes.size() < o->position + count) o->bytes.resize(o->position + count);
        std::memcpy(o->bytes.data() + o->position, from, count);
        o->position += count;
        return count;
    });
    // Skipped bytes become part of the vector as zeros until something is written over them.
    opj_stream_set_skip_function(stream, [](OPJ_OFF_T count, void* user) {
        auto* o = static_cast<Out*>(user);
        o->position += count;
        if (o->bytes.size() < o->position) o->bytes.resize(o->position);
        return count;
    });
    opj_stream_set_seek_function(stream, [](OPJ_OFF_T to, void* user) {
        auto* o = static_cast<Out*>(user);
        o->position = to;
        if (o->bytes.size() < o->position) o->bytes.resize(o->position);
        return OPJ_TRUE;
    });
    // The steps depend on each other in this order, and && stops at the first that fails.
    const bool good = opj_setup_encoder(codec, &cp, source) &&
                      opj_start_compress(codec, source, stream) && opj_encode(codec, stream) &&
                      opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(source);
    if (!good) out.bytes.clear();
    return out.bytes;
}

}  // namespace testing_support
