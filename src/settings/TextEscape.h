// Texts from outside the program (file names, DICOM values, DCMTK's error
// texts) may hold line breaks, which would forge lines of their own in the
// log, and escape sequences, which a terminal would obey. Every line the log
// writes and every line obscurion-cli prints goes through escapeText:
// - a line feed, carriage return and tab are shown as "\n", "\r" and "\t";
// - other bytes below 0x20, and 0x7F, as "\x" and two lower-case hex digits;
// - a backslash is doubled ("\\"), so that a shown text reads back to exactly
//   the bytes it came from (a file really named "a\n" is shown "a\\n");
// - valid UTF-8 stays as it is, except the C1 controls U+0080 to U+009F
//   (some terminals obey them too); they and every byte that is not part of
//   valid UTF-8 are shown as "\x" escapes, byte by byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace obscurion {

namespace detail {

// The length of the valid UTF-8 sequence of a printable character starting
// at `at`, or 0 when the byte there does not start one.
inline std::size_t printableUtf8Length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    auto within = [](unsigned value, unsigned low, unsigned high) {
        return value >= low && value <= high;
    };
    const unsigned lead = byte(at);
    const unsigned second = byte(at + 1);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (within(lead, 0xC2, 0xDF)) {
        length = 2;
        if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are the C1 controls
    } else if (within(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
    } else if (within(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (!within(second, low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!within(byte(at + i), 0x80, 0xBF)) return 0;
    }
    return length;
}

}  // namespace detail

// `text` with control characters, backslashes and bytes that are no UTF-8
// shown as escapes (see above). With a `limit`, the result holds at most that
// many bytes and ends before the first escape or character that would not
// fit whole.
inline std::string escapeText(std::string_view text, std::size_t limit = std::string::npos) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size() < limit ? text.size() : limit);
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::size_t taken = 1;  // bytes of `text` that `piece` shows
        char escape[4] = {'\\'};
        std::string_view piece;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            piece = text.substr(at, 1);
        } else if (c >= 0x80 && (taken = detail::printableUtf8Length(text, at)) > 0) {
            piece = text.substr(at, taken);
        } else if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
            taken = 1;
            escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\';
            piece = std::string_view(escape, 2);
        } else {
            taken = 1;
            escape[1] = 'x';
            escape[2] = hex[c >> 4];
            escape[3] = hex[c & 0x0F];
            piece = std::string_view(escape, 4);
        }
        if (shown.size() + piece.size() > limit) break;
        shown.append(piece);
        at += taken;
    }
    return shown;
}

}  // namespace obscurion
