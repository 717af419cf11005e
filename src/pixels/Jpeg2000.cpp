/*
 * Converts JPEG 2000 data in memory to and from interleaved integer samples by way of OpenJPEG.
 * Both directions run the same course: a codec is made with handlers that keep its first error, a
 * Buffer is wrapped as a stream, and OpenJPEG pulls or pushes bytes through the callbacks. The
 * decoder checks the result, reads the coding style and only then fills the caller's image. The
 * encoder checks the samples first, copies them into planes and hands over the codestream only
 * when compression has ended. The codec holds the address of the error string and the stream that
 * of the Buffer, so both must outlive their users; declaring them first sees to that.
 */
#include "Jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Conditions.h"

namespace pixels {

namespace {

// A codestream in memory, read or written by OpenJPEG through these
// callbacks instead of a file.
struct Buffer {
    // Borrowed from the caller, who must keep the bytes until the stream is gone.
    const std::uint8_t* data = nullptr;        // reading
    // Also the mark of the direction: skipBuffer and seekBuffer take a non-null out to mean
    // writing.
    std::vector<std::uint8_t>* out = nullptr;  // writing
    // When reading, the length of data. When writing, the end of the furthest byte written, which
    // may be less than the length of out after a skip or seek.
    std::size_t size = 0;
    std::size_t position = 0;
};

// Gives what is left when less remains than was asked. With 100 bytes and the position at 96, a
// request for 64 returns 4, and the next returns -1, which OpenJPEG takes as the end of the
// stream.
OPJ_SIZE_T readBuffer(void* into, OPJ_SIZE_T count, void* user) {
    auto* b = static_cast<Buffer*>(user);
    if (b->position >= b->size) return static_cast<OPJ_SIZE_T>(-1);  // the end
    const std::size_t n = std::min<std::size_t>(count, b->size - b->position);
    std::memcpy(into, b->data + b->position, n);
    b->position += n;
    return n;
}

OPJ_SIZE_T writeBuffer(void* from, OPJ_SIZE_T count, void* user) {
    auto* b = static_cast<Buffer*>(user);
    // Grows only when the write passes the end, because OpenJPEG may seek back to fill in a length
    // it left open; such a write must replace bytes and not cut off those after them.
    if (b->out->size() < b->position + count) b->out->resize(b->position + count);
    std::memcpy(b->out->data() + b->position, from, count);
    b->position += count;
    b->size = std::max(b->size, b->position);
    return count;
}

// Returns the distance really moved, which may be shorter than asked. Reading at 90 of 100 bytes,
// a skip of 20 moves 10; writing, it moves 20 and the gap is filled with zeros.
OPJ_OFF_T skipBuffer(OPJ_OFF_T count, void* user) {
    auto* b = static_cast<Buffer*>(user);
    const auto target = static_cast<OPJ_OFF_T>(b->position) + count;
    if (target < 0) return -1;
    // Reading stops at the end; writing may reach past it.
    const OPJ_OFF_T limit = b->out ? target : std::min(target, static_cast<OPJ_OFF_T>(b->size));
    const OPJ_OFF_T moved = limit - static_cast<OPJ_OFF_T>(b->position);
    b->position = static_cast<std::size_t>(limit);
    if (b->out && b->out->size() < b->position) b->out->resize(b->position);
    return moved;
}

OPJ_BOOL seekBuffer(OPJ_OFF_T to, void* user) {
    auto* b = static_cast<Buffer*>(user);
    // Unlike a skip, a seek past the end while reading fails instead of stopping there. Seeking
    // exactly to the end is allowed.
    if (to < 0 || (!b->out && static_cast<std::uint64_t>(to) > b->size)) return OPJ_FALSE;
    b->position = static_cast<std::size_t>(to);
    if (b->out && b->out->size() < b->position) b->out->resize(b->position);
    return OPJ_TRUE;
}

// The first error OpenJPEG gives is the reason a call failed.
void keepError(const char* message, void* user) {
    auto* error = static_cast<std::string*>(user);
    if (!error->empty() || message == nullptr) return;
    *error = message;
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
}
void ignoreMessage(const char*, void*) {}

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using Codec = std::unique_ptr<opj_codec_t, CodecDeleter>;
using Stream = std::unique_ptr<opj_stream_t, StreamDeleter>;
using Image = std::unique_ptr<opj_image_t, ImageDeleter>;

// Takes ownership of the codec and passes a null one through, so callers test the result. The
// handlers are set before any other call so that a failure in the setup is caught too.
Codec codecWithHandlers(opj_codec_t* codec, std::string& error) {
    if (codec) {
        opj_set_error_handler(codec, keepError, &error);
        opj_set_warning_handler(codec, ignoreMessage, nullptr);
        opj_set_info_handler(codec, ignoreMessage, nullptr);
    }
    return Codec(codec);
}

// The caller keeps the Buffer: no function to free it is given with the user data. An input stream
// is told its length so that OpenJPEG knows how many bytes remain; an output stream starts at 0.
Stream streamOver(Buffer& buffer, bool input) {
    opj_stream_t* stream = opj_stream_create(64 * 1024, input ? OPJ_TRUE : OPJ_FALSE);
    if (!stream) return nullptr;
    if (input)
        opj_stream_set_read_function(stream, readBuffer);
    else
        opj_stream_set_write_function(stream, writeBuffer);
    opj_stream_set_skip_function(stream, skipBuffer);
    opj_stream_set_seek_function(stream, seekBuffer);
    opj_stream_set_user_data(stream, &buffer, nullptr);
    opj_stream_set_user_data_length(stream, input ? buffer.size : 0);
    return Stream(stream);
}

OFCondition cannotDecode(const std::string& why) {
    return failed("The JPEG 2000 codestream cannot be decoded: " + why + ".");
}
OFCondition cannotEncode(const std::string& why) {
    return failed("The frame cannot be encoded as JPEG 2000: " + why + ".");
}
// OpenJPEG can fail without a message, so each step brings its own fallback.
std::string reasonOf(const std::string& error, const char* fallback) {
    return error.empty() ? fallback : error;
}

bool startsWith(const std::uint8_t* data, std::size_t size, const std::uint8_t* prefix,
                std::size_t length) {
    return size >= length && std::memcmp(data, prefix, length) == 0;
}

}  // namespace

OFCondition decodeJpeg2000(const std::uint8_t* data, std::size_t size, Jpeg2000Image& image) {
    // Reset first, and filled only after the last check, so a failed decode leaves an empty image
    // and never the previous one.
    image = Jpeg2000Image();
    // A bare codestream starts with SOC and SIZ; a JP2 file with its
    // signature box.
    static const std::uint8_t Codestream[] = {0xFF, 0x4F, 0xFF, 0x51};
    static const std::uint8_t Jp2[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                       0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    OPJ_CODEC_FORMAT format;
    if (data && startsWith(data, size, Codestream, sizeof Codestream))
        format = OPJ_CODEC_J2K;
    else if (data && startsWith(data, size, Jp2, sizeof Jp2))
        format = OPJ_CODEC_JP2;
    else
        return cannotDecode("it starts with neither a codestream nor a JP2 signature");

    std::string error;
    Codec codec = codecWithHandlers(opj_create_decompress(format), error);
    if (!codec) return cannotDecode("OpenJPEG has no decoder");
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        return cannotDecode(reasonOf(error, "the decoder cannot be set up"));
    // A stream cut short is an error, not an image with its end missing.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);

    Buffer buffer;
    buffer.data = data;
    buffer.size = size;
    Stream stream = streamOver(buffer, true);
    if (!stream) return cannotDecode("no memory for its stream");
    opj_image_t* header = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &header)) {
        // No Image owns the header yet, so whatever a failed read left must be freed by hand.
        opj_image_destroy(header);
        return cannotDecode(reasonOf(error, "its header cannot be read"));
    }
    Image decoded(header);
    // Ending the decompression comes after decoding and counts as part of it: its failure rejects
    // the image too.
    if (!opj_decode(codec.get(), stream.get(), decoded.get()) ||
        !opj_end_decompress(codec.get(), stream.get()))
        return cannotDecode(reasonOf(error, "its data cannot be read"));

    const opj_image_t& img = *decoded;
    if (img.numcomps < 1 || !img.comps) return cannotDecode("it has no components");
    const opj_image_comp_t& first = img.comps[0];
    // The samples are interleaved under one width, height, precision and sign, so components must
    // agree in these. Colour planes at half the width (dx 2 beside 1), for example, are refused.
    for (OPJ_UINT32 c = 0; c < img.numcomps; ++c) {
        const opj_image_comp_t& comp = img.comps[c];
        if (comp.w != first.w || comp.h != first.h || comp.dx != first.dx || comp.dy != first.dy ||
            comp.prec != first.prec || comp.sgnd != first.sgnd)
            return cannotDecode("its components differ in size or precision");
        if (!comp.data) return cannotDecode("a component has no data");
    }
    if (first.w == 0 || first.h == 0 || first.w > 65535 || first.h > 65535)
        return cannotDecode("its size is out of range");
    // At most 31 bits, so that even an unsigned sample fits the signed 32-bit integers that hold
    // it.
    if (first.prec < 1 || first.prec > 31) return cannotDecode("its precision is out of range");

    // The wavelet and the component transform of the main header's coding
    // style (COD); a tile's own may differ, but DICOM's codestreams have one.
    opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get());
    if (!info) return cannotDecode("its coding style cannot be read");
    // True only if every component uses the reversible 5-3 wavelet, which OpenJPEG marks with
    // qmfbid 1; 0 is the irreversible 9-7. Without component information it stays false.
    bool reversible = info->m_default_tile_info.tccp_info != nullptr;
    for (OPJ_UINT32 c = 0; reversible && c < info->nbcomps; ++c)
        reversible = info->m_default_tile_info.tccp_info[c].qmfbid == 1;
    // Copied out before the next line frees info.
    const OPJ_UINT32 mct = info->m_default_tile_info.mct;
    opj_destroy_cstr_info(&info);

    image.width = static_cast<int>(first.w);
    image.height = static_cast<int>(first.h);
    image.components = static_cast<int>(img.numcomps);
    image.precision = static_cast<int>(first.prec);
    image.isSigned = first.sgnd != 0;
    // The transform works on the first three components, so it means nothing with fewer.
    image.colourTransform = mct != 0 && img.numcomps >= 3;
    image.reversible = reversible;
    const std::size_t pixels = static_cast<std::size_t>(first.w) * first.h;
    image.samples.resize(pixels * img.numcomps);
    for (OPJ_UINT32 c = 0; c < img.numcomps; ++c) {
        const OPJ_INT32* values = img.comps[c].data;
        // From one plane per component to interleaved: with 3 components, pixel 2 of component 1
        // goes to index 2 * 3 + 1 = 7.
        for (std::size_t p = 0; p < pixels; ++p) image.samples[p * img.numcomps + c] = values[p];
    }
    return EC_Normal;
}

OFCondition encodeJpeg2000Lossless(const Jpeg2000Image& image,
                                   std::vector<std::uint8_t>& codestream) {
    // Stays empty on every failure.
    codestream.clear();
    if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535)
        return cannotEncode("its size is out of range");
    if (image.components < 1 || image.components > 4)
        return cannotEncode("it has " + std::to_string(image.components) + " components");
    if (image.precision < 1 || image.precision > 24)
        return cannotEncode(std::to_string(image.precision) + " bits per sample are too many");
    // Widened before multiplying: 65535 * 65535 is more than an int holds.
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    // The copy into planes below indexes the samples without further checks, so the count must
    // match exactly.
    if (image.samples.size() != pixels * image.components)
        return cannotEncode("its samples do not fill it");
    // With 12 bits, signed samples run from -2048 to 2047 and unsigned ones from 0 to 4095. The
    // shifts are done in long long.
    const long long low = image.isSigned ? -(1ll << (image.precision - 1)) : 0;
    const long long high =
        image.isSigned ? (1ll << (image.precision - 1)) - 1 : (1ll << image.precision) - 1;
    for (std::int32_t v : image.samples)
        if (v < low || v > high) return cannotEncode("a sample is outside its precision");

    std::vector<opj_image_cmptparm_t> components(static_cast<std::size_t>(image.components));
    for (opj_image_cmptparm_t& c : components) {
        std::memset(&c, 0, sizeof c);
        c.dx = c.dy = 1;
        c.w = static_cast<OPJ_UINT32>(image.width);
        c.h = static_cast<OPJ_UINT32>(image.height);
        c.prec = static_cast<OPJ_UINT32>(image.precision);
        c.sgnd = image.isSigned ? 1 : 0;
    }
    // Only with exactly three components: a four-component image is encoded without the transform
    // even if its flag is set.
    const bool transform = image.colourTransform && image.components == 3;
    Image source(opj_image_create(static_cast<OPJ_UINT32>(image.components), components.data(),
                                  image.components >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
    if (!source) return cannotEncode("no memory for its image");
    // The image area on the reference grid, which opj_image_create leaves to the caller. With dx
    // and dy at 1 it equals the component size.
    source->x0 = source->y0 = 0;
    source->x1 = static_cast<OPJ_UINT32>(image.width);
    source->y1 = static_cast<OPJ_UINT32>(image.height);
    for (int c = 0; c < image.components; ++c) {
        OPJ_INT32* values = source->comps[c].data;
        for (std::size_t p = 0; p < pixels; ++p)
            values[p] = image.samples[p * image.components + c];
    }

    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    // Selects the reversible wavelet; together with the zero rate below, this makes the result
    // lossless.
    parameters.irreversible = 0;
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = 0;  // no rate: every bit kept
    parameters.cp_disto_alloc = 1;
    parameters.tcp_mct = transform ? 1 : 0;
    // Each halving must leave at least a pixel of the smaller side.
    const int side = std::min(image.width, image.height);
    // A side of 5 gives 5 >> 1 = 2 and 5 >> 2 = 1, then 0, so 3 resolutions; a side of 1 keeps 1,
    // and from 32 up it is 6.
    int resolutions = 1;
    while (resolutions < 6 && (side >> resolutions) > 0) ++resolutions;
    parameters.numresolution = resolutions;

    std::string error;
    // A bare codestream, without the JP2 file boxes around it.
    Codec codec = codecWithHandlers(opj_create_compress(OPJ_CODEC_J2K), error);
    if (!codec) return cannotEncode("OpenJPEG has no encoder");
    if (!opj_setup_encoder(codec.get(), &parameters, source.get()))
        return cannotEncode(reasonOf(error, "the encoder cannot be set up"));
    std::vector<std::uint8_t> out;
    Buffer buffer;
    buffer.out = &out;
    Stream stream = streamOver(buffer, false);
    if (!stream) return cannotEncode("no memory for its stream");
    if (!opj_start_compress(codec.get(), source.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
        return cannotEncode(reasonOf(error, "OpenJPEG failed"));
    // Cuts off any room a skip or seek made past the last byte written.
    out.resize(buffer.size);
    codestream = std::move(out);
    return EC_Normal;
}

}  // namespace pixels
