// DICOM files written byte by byte, for the stored forms DCMTK itself never
// writes: sequences and items of defined length, delimiters with lengths,
// values padded twice, white space in UIDs, group lengths, any VR name.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support::raw {

inline std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

inline constexpr std::uint32_t Undefined = 0xFFFFFFFF;

inline std::string tag(std::uint16_t group, std::uint16_t element) {
    return le16(group) + le16(element);
}

// The header of an element, in explicit VR when `vr` is given, else in
// implicit VR.
inline std::string header(std::uint16_t group, std::uint16_t element, const std::string& vr,
                          std::uint32_t length) {
    if (vr.empty()) return tag(group, element) + le32(length);
    const bool longLength = std::string("OB OD OF OL OV OW SQ SV UC UN UR UT UV").find(vr) !=
                            std::string::npos;
    if (longLength) return tag(group, element) + vr + le16(0) + le32(length);
    return tag(group, element) + vr + le16(static_cast<std::uint16_t>(length));
}

inline std::string element(std::uint16_t group, std::uint16_t element, const std::string& vr,
                           const std::string& value) {
    return header(group, element, vr, static_cast<std::uint32_t>(value.size())) + value;
}

// An item holding `content`, of defined length or ended by a delimiter
// (whose length field reads `delimiterLength`).
inline std::string item(const std::string& content, bool defined,
                        std::uint32_t delimiterLength = 0) {
    if (defined) return tag(0xFFFE, 0xE000) + le32(static_cast<std::uint32_t>(content.size())) + content;
    return tag(0xFFFE, 0xE000) + le32(Undefined) + content + tag(0xFFFE, 0xE00D) +
           le32(delimiterLength);
}

inline std::string sequence(std::uint16_t group, std::uint16_t element, bool explicitVR,
                            const std::string& items, bool defined) {
    const std::string vr = explicitVR ? "SQ" : "";
    if (defined) return header(group, element, vr, static_cast<std::uint32_t>(items.size())) + items;
    return header(group, element, vr, Undefined) + items + tag(0xFFFE, 0xE0DD) + le32(0);
}

// A UID padded to an even length with a NUL.
inline std::string uid(std::string value) {
    if (value.size() % 2 != 0) value += '\0';
    return value;
}

// A whole file: preamble, "DICM", a meta header naming `transferSyntax`, and
// the data set's bytes.
inline std::string file(const std::string& transferSyntax, const std::string& dataSet) {
    const std::string meta =
        element(0x0002, 0x0001, "OB", std::string("\0\1", 2)) +
        element(0x0002, 0x0002, "UI", uid("1.2.840.10008.5.1.4.1.1.7")) +
        element(0x0002, 0x0003, "UI", uid("1.2.3.4.5")) +
        element(0x0002, 0x0010, "UI", uid(transferSyntax));
    return std::string(128, '\0') + "DICM" +
           element(0x0002, 0x0000, "UL", le32(static_cast<std::uint32_t>(meta.size()))) + meta +
           dataSet;
}

}  // namespace testing_support::raw
