#include "JpegBlocks.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Conditions.h"

namespace pixels {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not
// return; it jumps back to the call that started the work. Warnings (a
// damaged codestream libjpeg would patch up) are kept: an image patched up
// is not the image that was stored, so they fail the work too.
struct ErrorTrap {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    std::string error;
    std::string warning;
};

std::string messageOf(j_common_ptr info) {
    char text[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, text);
    return text;
}

[[noreturn]] void onError(j_common_ptr info) {
    auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
    trap->error = messageOf(info);
    std::longjmp(trap->jump, 1);
}

void onMessage(j_common_ptr info, int level) {
    auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
    if (level < 0 && trap->warning.empty()) trap->warning = messageOf(info);
}

// Everything one piece of work holds, released however it ends. It is made
// before the jump point, so that the jump back leaves it whole.
struct Session {
    ErrorTrap trap;
    jpeg_decompress_struct source{};
    jpeg_compress_struct target{};
    unsigned char* out = nullptr;
    unsigned long outSize = 0;

    Session() {
        source.err = jpeg_std_error(&trap.manager);
        target.err = &trap.manager;
        trap.manager.error_exit = onError;
        trap.manager.emit_message = onMessage;
    }
    ~Session() {
        // Destroying a structure never created does nothing.
        jpeg_destroy_compress(&target);
        jpeg_destroy_decompress(&source);
        std::free(out);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    OFCondition failure() const {
        return failed("The JPEG codestream cannot be blanked: " + trap.error);
    }
    // Opens the source and reads its header, the markers to copy kept.
    void readHeader(const std::uint8_t* codestream, std::size_t size, bool keepMarkers) {
        jpeg_create_decompress(&source);
        jpeg_mem_src(&source, codestream, static_cast<unsigned long>(size));
        if (keepMarkers) {
            jpeg_save_markers(&source, JPEG_COM, 0xFFFF);
            for (int m = 0; m < 16; ++m) jpeg_save_markers(&source, JPEG_APP0 + m, 0xFFFF);
        }
        jpeg_read_header(&source, TRUE);
    }
    // Fails the work with the error already set.
    [[noreturn]] void stop() { std::longjmp(trap.jump, 1); }
    // Fails the work if libjpeg had to patch the codestream up.
    void refuseWarnings() {
        if (trap.warning.empty()) return;
        trap.error = trap.warning;
        stop();
    }
};

// A box clipped to the image and grown to whole MCUs, in pixels; empty when
// it lies outside the image.
Box mcuArea(const jpeg_decompress_struct& info, const Box& box) {
    const long long width = info.image_width, height = info.image_height;
    const long long x0 = std::max<long long>(box.x, 0), y0 = std::max<long long>(box.y, 0);
    const long long x1 = std::min<long long>(static_cast<long long>(box.x) + box.width, width);
    const long long y1 = std::min<long long>(static_cast<long long>(box.y) + box.height, height);
    if (box.empty() || x0 >= x1 || y0 >= y1) return Box{};
    const long long mcuWidth = info.max_h_samp_factor * DCTSIZE;
    const long long mcuHeight = info.max_v_samp_factor * DCTSIZE;
    const long long gx0 = x0 / mcuWidth * mcuWidth, gy0 = y0 / mcuHeight * mcuHeight;
    const long long gx1 = (x1 + mcuWidth - 1) / mcuWidth * mcuWidth;
    const long long gy1 = (y1 + mcuHeight - 1) / mcuHeight * mcuHeight;
    return Box{static_cast<int>(gx0), static_cast<int>(gy0), static_cast<int>(gx1 - gx0),
               static_cast<int>(gy1 - gy0)};
}

// The quantised DC coefficient of a flat block of `sample`: its DCT is
// eight times the sample less the level shift, divided by the table's
// first step, rounded.
JCOEF flatDc(int sample, int precision, int step) {
    const int top = (1 << precision) - 1;
    const int centre = 1 << (precision - 1);
    const double dc = 8.0 * (std::clamp(sample, 0, top) - centre) / std::max(step, 1);
    const long limit = 8l << precision;  // the DC range of the precision
    return static_cast<JCOEF>(std::clamp(std::lround(dc), -limit, limit - 1));
}

// The work of each call, done after its jump point: a failure jumps back
// there, past these frames, so they hold nothing that needs destroying.
[[gnu::noinline]] void blankBlocks(Session& s, const std::uint8_t* codestream, std::size_t size,
                                   const std::vector<Box>& boxes, const std::vector<int>& fill,
                                   std::vector<Box>& areas) {
    s.readHeader(codestream, size, true);
    jpeg_decompress_struct& in = s.source;
    if (static_cast<int>(fill.size()) != in.num_components) {
        s.trap.error = "a fill of " + std::to_string(fill.size()) + " samples for " +
                       std::to_string(in.num_components) + " components";
        s.stop();
    }
    for (const Box& box : boxes) {
        const Box area = mcuArea(in, box);
        if (!area.empty()) areas.push_back(area);
    }
    if (areas.empty()) return;
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&in);
    s.refuseWarnings();

    // Every block of every component inside the grown areas: in each
    // component's own sampling an MCU is h by v blocks.
    const int mcuWidth = in.max_h_samp_factor * DCTSIZE;
    const int mcuHeight = in.max_v_samp_factor * DCTSIZE;
    for (int c = 0; c < in.num_components; ++c) {
        const jpeg_component_info& component = in.comp_info[c];
        const JQUANT_TBL* table = component.quant_table;
        if (!table && component.quant_tbl_no >= 0 && component.quant_tbl_no < NUM_QUANT_TBLS)
            table = in.quant_tbl_ptrs[component.quant_tbl_no];
        if (!table) {
            s.trap.error = "a component without its quantisation table";
            s.stop();
        }
        const JCOEF dc = flatDc(fill[c], in.data_precision, table->quantval[0]);
        for (const Box& area : areas) {
            const int bx0 = area.x / mcuWidth * component.h_samp_factor;
            const int by0 = area.y / mcuHeight * component.v_samp_factor;
            const int bx1 =
                std::min<int>((area.x + area.width) / mcuWidth * component.h_samp_factor,
                              component.width_in_blocks);
            const int by1 =
                std::min<int>((area.y + area.height) / mcuHeight * component.v_samp_factor,
                              component.height_in_blocks);
            for (int by = by0; by < by1; ++by) {
                JBLOCKARRAY row =
                    (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), arrays[c],
                                                  static_cast<JDIMENSION>(by), 1, TRUE);
                for (int bx = bx0; bx < bx1; ++bx) {
                    JCOEF* block = row[0][bx];
                    std::fill(block, block + DCTSIZE2, JCOEF(0));
                    block[0] = dc;
                }
            }
        }
    }

    // Written again from the coefficients, in the source's coding: its
    // quantisation tables, sampling, colour space, restart interval and scan
    // mode, and its APPn and COM markers as they were (JFIF and Adobe among
    // them, so that none is added). Huffman tables are made for the
    // coefficients as they now are, as jpegtran -optimize makes them: the
    // source's own may lack a code the flat blocks need, and the standard
    // ones would double the size of a file whose tables were made for it.
    jpeg_compress_struct& out = s.target;
    jpeg_create_compress(&out);
    jpeg_mem_dest(&out, &s.out, &s.outSize);
    jpeg_copy_critical_parameters(&in, &out);
    out.write_JFIF_header = FALSE;
    out.write_Adobe_marker = FALSE;
    out.arith_code = in.arith_code;
    out.optimize_coding = in.arith_code ? FALSE : TRUE;
    out.restart_interval = in.restart_interval;
    if (in.progressive_mode) jpeg_simple_progression(&out);
    jpeg_write_coefficients(&out, arrays);
    for (jpeg_saved_marker_ptr marker = in.marker_list; marker; marker = marker->next)
        jpeg_write_marker(&out, marker->marker, marker->data, marker->data_length);
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    s.refuseWarnings();
}

[[gnu::noinline]] void readCoefficients(Session& s, const std::uint8_t* codestream,
                                        std::size_t size,
                                        std::vector<JpegCoefficients::Component>& components) {
    s.readHeader(codestream, size, false);
    jpeg_decompress_struct& in = s.source;
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&in);
    s.refuseWarnings();
    components.resize(static_cast<std::size_t>(in.num_components));
    for (int c = 0; c < in.num_components; ++c) {
        const jpeg_component_info& info = in.comp_info[c];
        JpegCoefficients::Component& component = components[static_cast<std::size_t>(c)];
        component.widthInBlocks = static_cast<int>(info.width_in_blocks);
        component.heightInBlocks = static_cast<int>(info.height_in_blocks);
        component.coefficients.reserve(static_cast<std::size_t>(component.widthInBlocks) *
                                       component.heightInBlocks * DCTSIZE2);
        for (int by = 0; by < component.heightInBlocks; ++by) {
            JBLOCKARRAY row =
                (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), arrays[c],
                                              static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < component.widthInBlocks; ++bx)
                component.coefficients.insert(component.coefficients.end(), row[0][bx],
                                              row[0][bx] + DCTSIZE2);
        }
    }
    jpeg_finish_decompress(&in);
}

[[gnu::noinline]] void readArea(Session& s, const std::uint8_t* codestream, std::size_t size,
                                const Box& box, Box& area) {
    s.readHeader(codestream, size, false);
    const Box grown = mcuArea(s.source, box);
    if (grown.empty()) return;
    const int width = static_cast<int>(s.source.image_width);
    const int height = static_cast<int>(s.source.image_height);
    area = Box{grown.x, grown.y, std::min(grown.width, width - grown.x),
               std::min(grown.height, height - grown.y)};
}

}  // namespace

OFCondition blankJpegBlocks(const std::uint8_t* codestream, std::size_t size,
                            const std::vector<Box>& boxes, const std::vector<int>& fill,
                            std::vector<std::uint8_t>& blanked) {
    blanked.clear();
    Session s;
    std::vector<Box> areas;
    if (setjmp(s.trap.jump)) return s.failure();
    blankBlocks(s, codestream, size, boxes, fill, areas);
    if (areas.empty())
        // Nothing to blank: the codestream stays as it was, byte for byte.
        blanked.assign(codestream, codestream + size);
    else
        blanked.assign(s.out, s.out + s.outSize);
    return EC_Normal;
}

OFCondition jpegBlankedArea(const std::uint8_t* codestream, std::size_t size, const Box& box,
                            Box& area) {
    area = Box{};
    Session s;
    if (setjmp(s.trap.jump)) return s.failure();
    readArea(s, codestream, size, box, area);
    return EC_Normal;
}

OFCondition readJpegCoefficients(const std::uint8_t* codestream, std::size_t size,
                                 JpegCoefficients& coefficients) {
    coefficients = JpegCoefficients{};
    Session s;
    std::vector<JpegCoefficients::Component> components;
    if (setjmp(s.trap.jump)) return s.failure();
    readCoefficients(s, codestream, size, components);
    coefficients.components = std::move(components);
    return EC_Normal;
}

}  // namespace pixels
