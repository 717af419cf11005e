// The characters of a text value as its Specific Character Set (0008,0005)
// says: the single-byte sets, UTF-8, GB18030 and GBK, and ISO 2022 with code
// extensions (JIS X 0201, 0208 and 0212, KS X 1001, GB 2312, the ISO 8859
// parts), read through their escape sequences. A value is read into UTF-8,
// each character knowing the bytes it was read from, and a character is
// masked in its own set, in place: the escapes stay as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace deid {

// A value read as characters.
struct DecodedText {
    std::string text;  // UTF-8
    // For each byte of the text, the bytes [first, end) of the value of the
    // character it is part of.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> end;
};

// One character of a value as written: its bytes [first, end) and the bytes
// that mask it in its set ("X", or its full-width "Ｘ" inside a double-byte
// run). An escape sequence is no character.
struct WrittenCharacter {
    std::uint32_t first;
    std::uint32_t end;
    std::string mask;
};

class CharacterSet {
  public:
    // The default repertoire (no Specific Character Set), where a byte that
    // starts no UTF-8 character is read as ISO 8859-1.
    CharacterSet() = default;
    // The set that a value of (0008,0005) names (its values separated by
    // backslashes).
    explicit CharacterSet(std::string_view specificCharacterSet);

    // Whether bytes read as themselves whatever the set: ASCII without an
    // escape, as most values are. Such values are not decoded.
    static bool plain(std::string_view raw);
    // Whether the set reads bytes otherwise than the default repertoire
    // (code extensions, a single-byte set other than ISO 8859-1, GB18030):
    // those values are decoded before they are read.
    bool decodes() const { return mode_ != Mode::standard; }

    // The value read in the set. In a person name `^` and `=` end a
    // component, where the set in force returns to the first one.
    DecodedText decode(std::string_view raw, bool personName) const;
    // The characters of the value, in order, with their masks.
    std::vector<WrittenCharacter> characters(std::string_view raw, bool personName) const;

  private:
    enum class Mode { standard, single, iso2022, gb };
    enum class Set : std::uint8_t {
        none,
        ascii,
        jisRoman,
        jisKatakana,
        latin,  // the upper half of one ISO 8859 part or TIS 620
        jis0208,
        jis0212,
        ksx1001,
        gb2312,
    };
    struct State {
        Set g0 = Set::ascii;
        Set g1 = Set::none;
        int upper = 0;  // which upper half, for Set::latin
    };
    template <class Out>
    void read(std::string_view raw, bool personName, const Out& out) const;

    Mode mode_ = Mode::standard;
    State initial_;
    bool gbk_ = false;       // GBK rather than GB18030
    int singleUpper_ = 0;    // the upper half of Mode::single
    bool katakana_ = false;  // Mode::single is ISO_IR 13
};

}  // namespace deid
