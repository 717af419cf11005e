/*
 * Turns the bytes of a text value into characters, each with its code point and the bytes that can
 * mask it. The constructor makes a mode of the Specific Character Set and, for ISO 2022, the sets
 * in force at the start. read() walks a value by that mode and hands each character to a callback,
 * which decode() and characters() supply. Code points of the single-byte upper halves and the
 * 94x94 sets come from shared tables, filled through the system's converter on first use; GB18030
 * and GBK are converted a character at a time.
 */
#include "CharacterSets.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofchrenc.h>

#include <algorithm>
#include <array>
#include <optional>

namespace deid {
namespace {

constexpr char Esc = '\x1b';

std::string_view trimmedTerm(std::string_view term) {
    while (!term.empty() && term.front() == ' ') term.remove_prefix(1);
    while (!term.empty() && (term.back() == ' ' || term.back() == '\0')) term.remove_suffix(1);
    return term;
}

constexpr std::uint32_t NoCharacter = 0xFFFD;

// The one character that UTF-8 bytes hold, or NoCharacter.
std::uint32_t onlyCodePoint(const OFString& utf8) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.c_str());
    const std::size_t size = utf8.length();
    if (size == 0) return NoCharacter;
    const unsigned char lead = bytes[0];
    // The lead byte tells the length, and a text longer than that holds a second character, which
    // a table cell has no room for: it counts as none. For E3 81 82 the length is 3 and the code
    // grows from 3 to 0xC1 to 0x3042.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length != size) return NoCharacter;
    std::uint32_t code = length == 1   ? lead
                         : length == 2 ? lead & 0x1Fu
                         : length == 3 ? lead & 0x0Fu
                                       : lead & 0x07u;
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[k] & 0x3Fu);
    return code;
}

// Reads characters of one encoding into code points, through the system's
// converter; NoCharacter for bytes that are none.
class Converter {
  public:
    explicit Converter(const char* encoding) {
        // An encoding that the system's converter does not know is no error here: codePoint() then
        // gives NoCharacter for whatever it is asked.
        ok_ = encoding_.selectEncoding(encoding, "UTF-8").good();
    }
    std::uint32_t codePoint(std::string_view bytes) {
        if (!ok_) return NoCharacter;
        OFString out;
        if (encoding_.convertString(bytes.data(), bytes.size(), out).bad()) return NoCharacter;
        return onlyCodePoint(out);
    }

  private:
    OFCharacterEncoding encoding_;
    bool ok_ = false;
};

// The encodings of the upper halves, by their number: ISO 8859 parts 1 to 9
// and 15, and TIS 620 as 11.
const char* upperEncoding(int part) {
    switch (part) {
        case 1:
            return "ISO-8859-1";
        case 2:
            return "ISO-8859-2";
        case 3:
            return "ISO-8859-3";
        case 4:
            return "ISO-8859-4";
        case 5:
            return "ISO-8859-5";
        case 6:
            return "ISO-8859-6";
        case 7:
            return "ISO-8859-7";
        case 8:
            return "ISO-8859-8";
        case 9:
            return "ISO-8859-9";
        case 11:
            return "TIS-620";
        case 15:
            return "ISO-8859-15";
        default:
            return nullptr;
    }
}

using UpperHalf = std::array<std::uint32_t, 128>;

// The characters of bytes 0x80..0xFF of an upper half, made once.
const UpperHalf& upperHalf(int part) {
    auto make = [](int which) {
        UpperHalf table{};
        // The control characters of 0x80..0x9F are themselves.
        for (std::uint32_t byte = 0x80; byte < 0xA0; ++byte) table[byte - 0x80] = byte;
        const char* name = upperEncoding(which);
        if (!name) return table;
        Converter converter(name);
        for (int byte = 0xA0; byte <= 0xFF; ++byte) {
            const char c = static_cast<char>(byte);
            table[static_cast<std::size_t>(byte - 0x80)] =
                converter.codePoint(std::string_view(&c, 1));
        }
        return table;
    };
    // The first call makes the tables of all parts, later ones only look up, and the returned
    // reference stays valid to the program's end. Entry 0 takes numbers out of range and stays all
    // zeros; read() asks only with a part that was found, which is above 0.
    static const std::array<UpperHalf, 16> tables = [&] {
        std::array<UpperHalf, 16> all{};
        for (int which = 1; which < 16; ++which) all[static_cast<std::size_t>(which)] = make(which);
        return all;
    }();
    return tables[static_cast<std::size_t>(part > 0 && part < 16 ? part : 0)];
}

using DoubleByteTable = std::vector<std::uint32_t>;  // 94 rows of 94 cells

// The characters of a 94x94 set, row by row, made once from its EUC form.
DoubleByteTable makeDoubleByte(const char* encoding, bool jis0212) {
    // A cell that the converter does not know holds NoCharacter. EUC counts row and cell from
    // 0xA1: row 3, cell 1 is A4 A2 and goes to index 3 * 94 + 1 = 283, where read() finds it for
    // the JIS bytes 24 22.
    DoubleByteTable table(94 * 94, NoCharacter);
    Converter converter(encoding);
    for (int row = 0; row < 94; ++row) {
        for (int cell = 0; cell < 94; ++cell) {
            std::string bytes;
            // EUC-JP reaches JIS X 0212 by the prefix 0x8F; without it the same two bytes would
            // name a JIS X 0208 character.
            if (jis0212) bytes += '\x8f';
            bytes += static_cast<char>(0xA1 + row);
            bytes += static_cast<char>(0xA1 + cell);
            table[static_cast<std::size_t>(row * 94 + cell)] = converter.codePoint(bytes);
        }
    }
    return table;
}

const DoubleByteTable& jis0208Table() {
    static const DoubleByteTable table = makeDoubleByte("EUC-JP", false);
    return table;
}
const DoubleByteTable& jis0212Table() {
    static const DoubleByteTable table = makeDoubleByte("EUC-JP", true);
    return table;
}
const DoubleByteTable& ksx1001Table() {
    static const DoubleByteTable table = makeDoubleByte("EUC-KR", false);
    return table;
}
const DoubleByteTable& gb2312Table() {
    static const DoubleByteTable table = makeDoubleByte("GB2312", false);
    return table;
}

void appendUtf8(std::string& text, std::uint32_t code) {
    if (code > 0x10FFFF) code = NoCharacter;
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The upper half that the final byte of an escape ESC - F designates.
int upperOfEscape(char final) {
    switch (final) {
        case 'A':
            return 1;
        case 'B':
            return 2;
        case 'C':
            return 3;
        case 'D':
            return 4;
        case 'L':
            return 5;
        case 'G':
            return 6;
        case 'F':
            return 7;
        case 'H':
            return 8;
        case 'M':
            return 9;
        case 'T':
            return 11;
        case 'b':
            return 15;
        default:
            return 0;
    }
}

// The upper half that an ISO_IR number names, or 0.
int upperOfTerm(std::string_view number) {
    static constexpr std::pair<std::string_view, int> terms[] = {
        {"100", 1}, {"101", 2}, {"109", 3}, {"110", 4},  {"144", 5},  {"127", 6},
        {"126", 7}, {"138", 8}, {"148", 9}, {"166", 11}, {"203", 15},
    };
    for (const auto& [term, part] : terms) {
        if (term == number) return part;
    }
    return 0;
}

}  // namespace

CharacterSet::CharacterSet(std::string_view specificCharacterSet) {
    std::vector<std::string_view> terms;
    // Empty terms are kept, as their place counts: "\ISO 2022 IR 87" gives an empty first term and
    // a second one. Even an empty string gives one term, so terms.front() below has something to
    // return.
    for (;;) {
        const std::size_t cut = specificCharacterSet.find('\\');
        terms.push_back(trimmedTerm(specificCharacterSet.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        specificCharacterSet.remove_prefix(cut + 1);
    }
    const bool extended = std::any_of(terms.begin(), terms.end(), [](std::string_view term) {
        return term.substr(0, 8) == "ISO 2022";
    });
    const std::string_view first = terms.front();
    // The number is what follows the last blank, so "ISO_IR 100" and "ISO 2022 IR 100" both give
    // "100". ISO_IR 192, which is UTF-8, has a number that upperOfTerm() does not know, and so
    // stays in Mode::standard, which reads UTF-8.
    const std::string_view number =
        first.size() > 7 && (first.substr(0, 7) == "ISO_IR " || first.substr(0, 7) == "ISO 202")
            ? first.substr(first.rfind(' ') + 1)
            : std::string_view();
    if (extended) {
        mode_ = Mode::iso2022;
        if (number == "13") {
            initial_.g0 = Set::jisRoman;
            initial_.g1 = Set::jisKatakana;
        } else if (const int upper = upperOfTerm(number)) {
            initial_.g1 = Set::latin;
            initial_.upper = upper;
        }
        // Korean and Chinese bytes of the upper half are read as such even
        // where no escape designated their set first.
        for (const std::string_view term : terms) {
            if (initial_.g1 != Set::none) break;
            if (term == "ISO 2022 IR 149") initial_.g1 = Set::ksx1001;
            if (term == "ISO 2022 IR 58") initial_.g1 = Set::gb2312;
        }
        return;
    }
    if (first == "GB18030" || first == "GBK") {
        mode_ = Mode::gb;
        gbk_ = first == "GBK";
    } else if (first == "ISO_IR 13") {
        mode_ = Mode::single;
        katakana_ = true;
    } else if (const int upper = upperOfTerm(number); upper > 1) {
        // ISO 8859-1 is read as the default repertoire reads it.
        mode_ = Mode::single;
        singleUpper_ = upper;
    }
}

bool CharacterSet::plain(std::string_view raw) {
    // An escape is ruled out because the Japanese double-byte sets are written in bytes below 0x80
    // too. Without escapes and high bytes each mode reads a byte as itself, since initial_.g0 is
    // never a double-byte set. An empty value is plain.
    return std::all_of(raw.begin(), raw.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != Esc; });
}

// Calls `out(first, end, code, mask)` for each character of the value: its
// bytes, its code point (NoCharacter where the bytes are none of the set) and
// the bytes that mask it.
template <class Out>
void CharacterSet::read(std::string_view raw, bool personName, const Out& out) const {
    const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(raw[at]); };
    const std::size_t size = raw.size();
    if (mode_ == Mode::standard) {
        for (std::size_t i = 0; i < size;) {
            const unsigned char byte = byteAt(i);
            std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                 : byte >= 0xE0 && byte <= 0xEF ? 3
                                 : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                : 1;
            // A sequence cut off by the end, or broken by a byte that does not continue it, falls
            // back to its first byte alone, read as ISO 8859-1: E9 before "a" gives U+00E9, and
            // "a" is read next. Setting the length to 1 also ends the loop below.
            if (i + length > size) length = 1;
            for (std::size_t k = 1; k < length; ++k) {
                if ((byteAt(i + k) & 0xC0) != 0x80) length = 1;
            }
            std::uint32_t code = byte;
            if (length > 1) {
                code = byte & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
                for (std::size_t k = 1; k < length; ++k)
                    code = (code << 6) | (byteAt(i + k) & 0x3Fu);
            }
            out(i, i + length, code, std::string_view("X"));
            i += length;
        }
        return;
    }
    if (mode_ == Mode::single) {
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char byte = byteAt(i);
            std::uint32_t code = byte;
            if (byte >= 0x80) {
                if (katakana_) {
                    code = byte >= 0xA1 && byte <= 0xDF ? 0xFF61 + (byte - 0xA1) : NoCharacter;
                } else {
                    code = upperHalf(singleUpper_)[byte - 0x80];
                }
            }
            out(i, i + 1, code, std::string_view("X"));
        }
        return;
    }
    if (mode_ == Mode::gb) {
        // Opened at the first character of more than one byte and kept for the rest of the value,
        // so ASCII text opens none.
        std::optional<Converter> converter;
        for (std::size_t i = 0; i < size;) {
            const unsigned char byte = byteAt(i);
            std::size_t length = 1;
            if (byte >= 0x81 && byte <= 0xFE && i + 1 < size) {
                const unsigned char second = byteAt(i + 1);
                // The second byte tells two bytes from four, as 0x30..0x39 lies below 0x40. It may
                // be an ASCII byte, 0x5C among them, so a backslash inside a pair is no separator.
                // A lead byte that fits neither form is one NoCharacter, and the next byte is read
                // anew.
                if (second >= 0x40 && second <= 0xFE && second != 0x7F) {
                    length = 2;
                } else if (!gbk_ && second >= 0x30 && second <= 0x39 && i + 3 < size &&
                           byteAt(i + 2) >= 0x81 && byteAt(i + 2) <= 0xFE &&
                           byteAt(i + 3) >= 0x30 && byteAt(i + 3) <= 0x39) {
                    length = 4;
                }
            }
            std::uint32_t code = byte < 0x80 ? byte : NoCharacter;
            if (length > 1) {
                if (!converter) converter.emplace(gbk_ ? "GBK" : "GB18030");
                code = converter->codePoint(raw.substr(i, length));
            }
            out(i, i + length, code, std::string_view("X"));
            i += length;
        }
        return;
    }
    // ISO 2022: the sets in force change at each escape sequence, and go
    // back to the first ones at each control character, each value's end,
    // and in a name at each component's end.
    State state = initial_;
    auto doubleG0 = [&] { return state.g0 == Set::jis0208 || state.g0 == Set::jis0212; };
    // What masks a character where 'X' would not read as one: a return to
    // ASCII, 'X', and the double-byte set again.
    auto escapedX = [&] {
        // The text after the mask is still written in the double-byte set, so without the second
        // escape its pairs would be read as ASCII.
        return std::string("\x1b(BX") + (state.g0 == Set::jis0212 ? "\x1b$(D" : "\x1b$B");
    };
    for (std::size_t i = 0; i < size;) {
        const unsigned char byte = byteAt(i);
        if (byte == 0x1B) {
            // An escape is ESC, bytes 0x20..0x2F and one final byte, where j stops: for ESC $ ) C
            // at 0, j is 3, `escape` is "$)C" and reading goes on at 4. One cut off by the end has
            // no final byte and matches nothing. Unknown ones are passed over without a change of
            // set.
            std::size_t j = i + 1;
            while (j < size && byteAt(j) >= 0x20 && byteAt(j) <= 0x2F) ++j;
            const std::string_view escape = raw.substr(i + 1, j < size ? j - i : j - i - 1);
            if (escape == "(B") state.g0 = Set::ascii;
            if (escape == "(J") state.g0 = Set::jisRoman;
            if (escape == ")I") state.g1 = Set::jisKatakana;
            if (escape == "$B" || escape == "$@") state.g0 = Set::jis0208;
            if (escape == "$(D") state.g0 = Set::jis0212;
            if (escape == "$)C") state.g1 = Set::ksx1001;
            if (escape == "$)A") state.g1 = Set::gb2312;
            if (escape.size() == 2 && escape[0] == '-' && upperOfEscape(escape[1])) {
                state.g1 = Set::latin;
                state.upper = upperOfEscape(escape[1]);
            }
            i = std::min(j + 1, size);
            continue;
        }
        auto in94 = [](unsigned char c, unsigned char low) { return c >= low && c < low + 94; };
        // Pairs are tried before single bytes, as both halves lie in the ASCII range. A control
        // character, a blank or a last odd byte makes no pair and is read singly below.
        if (doubleG0() && in94(byte, 0x21) && i + 1 < size && in94(byteAt(i + 1), 0x21)) {
            const DoubleByteTable& table =
                state.g0 == Set::jis0208 ? jis0208Table() : jis0212Table();
            const std::uint32_t code =
                table[static_cast<std::size_t>((byte - 0x21) * 94 + (byteAt(i + 1) - 0x21))];
            // JIS X 0212 has no full-width Latin letters.
            out(i, i + 2, code, state.g0 == Set::jis0208 ? std::string("\x23\x58") : escapedX());
            i += 2;
            continue;
        }
        // A bare X among pairs would be taken as the first half of the next one, shifting those
        // that follow.
        const std::string singleMask = doubleG0() ? escapedX() : std::string("X");
        if (byte < 0x80) {
            // The return to the first sets holds from the next character on: with ISO 2022 IR 100
            // first, ESC $ ) C lasts up to the `^` of a name, and the next component is Latin
            // again. Under a double-byte G0 the delimiters do not count, only control characters.
            const bool ends =
                byte < 0x20 ||
                (!doubleG0() && (byte == '\\' || (personName && (byte == '^' || byte == '='))));
            out(i, i + 1, byte, singleMask);
            if (ends) state = initial_;
            ++i;
            continue;
        }
        // B0 A1 is row 15, cell 0: index 1410, U+AC00 in KS X 1001. A3 D8 is the full-width X in
        // both sets, so this mask needs no escape.
        if ((state.g1 == Set::ksx1001 || state.g1 == Set::gb2312) && in94(byte, 0xA1) &&
            i + 1 < size && in94(byteAt(i + 1), 0xA1)) {
            const DoubleByteTable& table =
                state.g1 == Set::ksx1001 ? ksx1001Table() : gb2312Table();
            out(i, i + 2,
                table[static_cast<std::size_t>((byte - 0xA1) * 94 + (byteAt(i + 1) - 0xA1))],
                std::string("\xa3\xd8"));
            i += 2;
            continue;
        }
        // Where no set is in G1, or a double-byte one finds no pair, the byte stands for the code
        // point of its own number, as in ISO 8859-1.
        std::uint32_t code = byte;
        if (state.g1 == Set::jisKatakana) {
            code = byte >= 0xA1 && byte <= 0xDF ? 0xFF61 + (byte - 0xA1) : NoCharacter;
        } else if (state.g1 == Set::latin) {
            code = upperHalf(state.upper)[byte - 0x80];
        }
        out(i, i + 1, code, singleMask);
        ++i;
    }
}

DecodedText CharacterSet::decode(std::string_view raw, bool personName) const {
    DecodedText decoded;
    decoded.text.reserve(raw.size() * 2);
    decoded.first.reserve(raw.size() * 2);
    decoded.end.reserve(raw.size() * 2);
    read(raw, personName, [&](std::size_t first, std::size_t end, std::uint32_t code, const auto&) {
        // Text first, then the offsets up to its new size, so that each UTF-8 byte of a character
        // gets the same range. B0 A1 at the start of a Korean value gives EA B0 80, each with
        // first 0 and end 2. The bytes of an escape are in no range.
        appendUtf8(decoded.text, code);
        decoded.first.resize(decoded.text.size(), static_cast<std::uint32_t>(first));
        decoded.end.resize(decoded.text.size(), static_cast<std::uint32_t>(end));
    });
    return decoded;
}

std::vector<WrittenCharacter> CharacterSet::characters(std::string_view raw,
                                                       bool personName) const {
    std::vector<WrittenCharacter> written;
    written.reserve(raw.size());
    read(raw, personName, [&](std::size_t first, std::size_t end, std::uint32_t, const auto& mask) {
        written.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end),
                           std::string(mask)});
    });
    return written;
}

}  // namespace deid
