#include "LeakCheck.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <utility>

#include "BasicProfile.h"
#include "CharacterSets.h"
#include "CodedConcepts.h"
#include "CommonWords.h"
#include "DateShift.h"
#include "TagDictionary.h"
#include "UidMapper.h"
#include "ValueText.h"
#include "WellKnownUids.h"

namespace {

std::string trimmed(std::string_view text) { return std::string(deid::withoutPadding(text)); }

unsigned char lowerByte(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isWordByte(unsigned char c, bool dotsInWord) {
    return isAsciiAlnum(c) || c >= 0x80 || (dotsInWord && c == '.');
}

int letters(std::string_view text) {
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
    }));
}

// The base letters of U+00C0..U+00FF and of U+0100..U+017F (Latin-1 and
// Latin Extended-A), in lower case: '*' stands for two letters ("ae", "th",
// "ss", "ij", "oe"), '#' for a character that is no letter.
constexpr std::string_view Latin1Letters =
    "aaaaaa*ceeeeiiiidnooooo#ouuuuy**aaaaaa*ceeeeiiiidnooooo#ouuuuy*y";
constexpr std::string_view ExtendedALetters =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii**jjkkkllllllllllnnnnnnnnnoooooo**rrrrrrss"
    "ssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
static_assert(Latin1Letters.size() == 64 && ExtendedALetters.size() == 128);

// What a Latin letter with an accent reads as; empty for any other character.
std::string_view baseLetters(std::uint32_t code) {
    if (code >= 0xC0 && code <= 0xFF) {
        const std::size_t at = code - 0xC0;
        if (Latin1Letters[at] == '#') return {};
        if (Latin1Letters[at] != '*') return Latin1Letters.substr(at, 1);
        if (code == 0xC6 || code == 0xE6) return "ae";
        return code == 0xDF ? "ss" : "th";
    }
    if (code >= 0x100 && code <= 0x17F) {
        const std::size_t at = code - 0x100;
        if (ExtendedALetters[at] != '*') return ExtendedALetters.substr(at, 1);
        return code < 0x140 ? "ij" : "oe";
    }
    return {};
}

// A value as the search reads it: ASCII letters in lower case, Latin
// letters with accents as their base letters ("ø" as "o", "ß" as "ss"),
// whether the value is in UTF-8 or ISO 8859-1 (a byte that starts no UTF-8
// character is read as ISO 8859-1); other characters as they are. For each
// of its bytes, the bytes of the value it reads.
struct Folded {
    std::string text;
    // Where each byte of the text was read from: [first, end) of the value;
    // both empty where every byte stands for itself (an ASCII value).
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> end;
    std::size_t firstOf(std::size_t i) const { return first.empty() ? i : first[i]; }
    std::size_t endOf(std::size_t i) const { return end.empty() ? i + 1 : end[i]; }
};

Folded fold(std::string_view value) {
    Folded folded;
    // Most values are ASCII: read in lower case, byte for byte.
    if (std::all_of(value.begin(), value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        folded.text.resize(value.size());
        std::transform(value.begin(), value.end(), folded.text.begin(), [](char c) {
            return static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
        });
        return folded;
    }
    folded.text.reserve(value.size());
    folded.first.reserve(value.size());
    folded.end.reserve(value.size());
    auto put = [&](std::string_view bytes, std::size_t first, std::size_t end) {
        for (const char c : bytes) {
            folded.text += c;
            folded.first.push_back(static_cast<std::uint32_t>(first));
            folded.end.push_back(static_cast<std::uint32_t>(end));
        }
    };
    for (std::size_t i = 0; i < value.size();) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x80) {
            const char lowered = static_cast<char>(lowerByte(byte));
            put(std::string_view(&lowered, 1), i, i + 1);
            ++i;
            continue;
        }
        std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                             : byte >= 0xE0 && byte <= 0xEF ? 3
                             : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                            : 0;
        if (i + length > value.size()) length = 0;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80) length = 0;
        }
        std::uint32_t code = byte;
        if (length == 2)
            code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(value[i + 1]) & 0x3Fu);
        const std::size_t size = length == 0 ? 1 : length;
        const std::string_view base = length <= 2 ? baseLetters(code) : std::string_view();
        put(base.empty() ? value.substr(i, size) : base, i, i + size);
        i += size;
    }
    return folded;
}

// A value as the search reads it, read first in its character set where that
// reads bytes otherwise than the default repertoire; where each byte of the
// reading stands is in the bytes of the value as written.
Folded readValue(std::string_view raw, const deid::CharacterSet& set, bool personName) {
    if (!set.decodes() || deid::CharacterSet::plain(raw)) return fold(raw);
    const deid::DecodedText decoded = set.decode(raw, personName);
    Folded folded = fold(decoded.text);
    const std::size_t size = folded.text.size();
    std::vector<std::uint32_t> first(size);
    std::vector<std::uint32_t> end(size);
    for (std::size_t i = 0; i < size; ++i) {
        first[i] = decoded.first[folded.firstOf(i)];
        end[i] = decoded.end[folded.endOf(i) - 1];
    }
    folded.first = std::move(first);
    folded.end = std::move(end);
    return folded;
}

// The value in UTF-8 where its character set reads it otherwise.
std::string textIn(std::string_view raw, const deid::CharacterSet& set, bool personName) {
    if (!set.decodes() || deid::CharacterSet::plain(raw)) return std::string(raw);
    return set.decode(raw, personName).text;
}

// Whether the byte at `at` is part of a CJK character (kana, ideographs,
// Hangul: U+3000..U+DFFF in UTF-8), the text of languages that write words
// together, without blanks: a name stands whole there beside other words.
bool inCjkCharacter(std::string_view text, std::size_t at) {
    std::size_t lead = at;
    while (lead > 0 && at - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
        --lead;
    const auto byte = static_cast<unsigned char>(text[lead]);
    return byte >= 0xE3 && byte <= 0xED;
}

// Whether the byte at `at` of a folded text is part of a word, which a
// needle does not start or end beside.
bool wordByteAt(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return isAsciiAlnum(byte);
    return !inCjkCharacter(text, at);
}

// Whether a folded text is a single CJK character.
bool oneCjkCharacter(std::string_view text) {
    return text.size() == 3 && inCjkCharacter(text, 0) &&
           (static_cast<unsigned char>(text[0]) & 0xF0) == 0xE0;
}

// Whether a folded value is one that the profile or a mask writes itself:
// a dummy of some VR, or X's alone among separators. Found in an output it
// says nothing of the source, whose value it merely equals.
bool writtenByProfile(std::string_view folded) {
    static const std::set<std::string, std::less<>> dummies = [] {
        std::set<std::string, std::less<>> values;
        for (const DcmEVR vr : {EVR_DA, EVR_TM, EVR_DT, EVR_AS, EVR_CS, EVR_IS, EVR_AT, EVR_PN})
            values.insert(fold(dummyValue(vr)).text);
        return values;
    }();
    if (dummies.count(folded)) return true;
    bool masked = false;
    for (const char c : folded) {
        if (c == 'x') {
            masked = true;
        } else if (isWordByte(static_cast<unsigned char>(c), false)) {
            return false;
        }
    }
    return masked;
}

// The element's values of type T as DCMTK holds them, or null.
template <class T>
const void* valuesOf(DcmElement& element, OFCondition (DcmElement::*get)(T*&)) {
    T* values = nullptr;
    return (element.*get)(values).good() ? values : nullptr;
}

// Every value of an element as text, for the search: the string values, or
// the raw bytes of values of other forms, where text may hide as well. The
// view is of the element's own value, valid while the element is unchanged.
std::string_view valueView(DcmElement& element) {
    if (element.isaString()) {
        char* text = nullptr;
        Uint32 length = 0;
        if (element.getString(text, length).bad() || !text) return {};
        return {text, length};
    }
    const void* bytes = nullptr;
    switch (element.ident()) {
        case EVR_OB:
        case EVR_OW:
        case EVR_UN:
        case EVR_ox:
        case EVR_px:
        case EVR_PixelData:
        case EVR_OverlayData:
        case EVR_UNKNOWN:
        case EVR_UNKNOWN2B:
            bytes = valuesOf(element, &DcmElement::getUint8Array);
            break;
        case EVR_OF:
            bytes = valuesOf(element, &DcmElement::getFloat32Array);
            break;
        case EVR_OD:
            bytes = valuesOf(element, &DcmElement::getFloat64Array);
            break;
        case EVR_OL:
            bytes = valuesOf(element, &DcmElement::getUint32Array);
            break;
        case EVR_OV:
            bytes = valuesOf(element, &DcmElement::getUint64Array);
            break;
        default:
            break;
    }
    if (!bytes) return {};
    return {static_cast<const char*>(bytes), element.getLength()};
}

std::string valueText(DcmElement& element) { return std::string(valueView(element)); }

std::string attributeName(const DcmTagKey& tag) {
    return std::string(DcmTag(tag).getTagName()) + " " + tag.toString().c_str();
}

// Whether an attribute says who someone is or where to find them: a
// person's name, a UID, an ID or number, an address, a telephone number, an
// institution, a station or a device. Other text (descriptions, comments,
// reasons, protocol names) is clinical context.
bool namesIdentity(const DcmTagKey& tag, DcmEVR meaning, DcmEVR stored) {
    if (meaning == EVR_PN || stored == EVR_PN || meaning == EVR_UI || stored == EVR_UI) return true;
    const std::string_view keyword = tagKeyword(tag);
    for (const char* word :
         {"ID", "Name", "Number", "Address", "Telephone", "Identifier", "Institution", "Station",
          "Department", "Serial", "Country", "Region", "Location", "Email"}) {
        if (keyword.find(word) != std::string::npos) return true;
    }
    return false;
}

// Whether an attribute holds an ID or a number, which people write with
// separators of their own or none ("ZQ-558-2107", "zq 558 2107").
bool holdsId(const DcmTagKey& tag, DcmEVR meaning, DcmEVR stored) {
    if (meaning == EVR_PN || stored == EVR_PN || meaning == EVR_UI || stored == EVR_UI) {
        return false;
    }
    const std::string_view keyword = tagKeyword(tag);
    for (const char* word : {"ID", "Number", "Identifier"}) {
        if (keyword.find(word) != std::string::npos) return true;
    }
    return false;
}

// The elements of the file meta header that its writer makes anew from the
// data set.
bool rewrittenByWriter(const DcmTagKey& tag) {
    if (tag.getGroup() != 0x0002) return false;
    const Uint16 element = tag.getElement();
    return element <= 0x0003 || element == 0x0010 || element == 0x0012 || element == 0x0013;
}

// Whether a value of the VR may be text where someone wrote an ID. Numbers,
// dates, times and UIDs are not: the digits of an ID in them ("10008" in
// every SOP Class UID) are chance.
bool writesIds(DcmEVR vr) {
    switch (vr) {
        case EVR_DS:
        case EVR_IS:
        case EVR_DA:
        case EVR_TM:
        case EVR_DT:
        case EVR_AS:
        case EVR_UI:
            return false;
        default:
            return true;
    }
}

// Whether a value of the VR is text that people write dates into.
bool writesProse(DcmEVR vr) {
    switch (vr) {
        case EVR_LO:
        case EVR_LT:
        case EVR_SH:
        case EVR_ST:
        case EVR_UC:
        case EVR_UT:
            return true;
        default:
            return false;
    }
}

// Whether a text value of `bytes` bytes stays within its VR's limit of
// characters (bytes are never fewer than characters).
bool grownValueFits(DcmEVR vr, std::size_t bytes) {
    switch (vr) {
        case EVR_AE:
        case EVR_CS:
        case EVR_SH:
            return bytes <= 16;
        case EVR_LO:
        case EVR_PN:
            return bytes <= 64;
        case EVR_ST:
            return bytes <= 1024;
        case EVR_LT:
            return bytes <= 10240;
        default:
            return true;
    }
}

// Whether a value of the VR stays valid with any of its characters made an 'X'.
bool takesMask(DcmEVR vr) {
    switch (vr) {
        case EVR_AE:
        case EVR_CS:
        case EVR_LO:
        case EVR_LT:
        case EVR_SH:
        case EVR_ST:
        case EVR_UC:
        case EVR_UR:
        case EVR_UT:
            return true;
        default:
            return false;
    }
}

// What a needle is, which says where it stands for the source's value.
enum Trait : unsigned char {
    NamePart = 1,    // one part of a person's name, alone
    CommonWord = 2,  // a name part that is also a word of clinical or everyday text
    ShortPart = 4,   // a name part of three letters or fewer
    PairPart = 8,    // a name part of two letters
    Digits = 16,     // digits alone (an ID of digits, a number), not a date
    IdDigits = 32,   // the digits of an ID that has letters too
};

// Whether a value of the VR has a form of its own (a code, a number, a date
// or time, a UID), whose parts mean something only together.
bool carriesStructure(DcmEVR vr) {
    switch (vr) {
        case EVR_CS:
        case EVR_IS:
        case EVR_DS:
        case EVR_DA:
        case EVR_TM:
        case EVR_DT:
        case EVR_AS:
        case EVR_UI:
            return true;
        default:
            return false;
    }
}

// Whether the VR is a date, a time or an age, whose digits an ID's are by
// chance alone.
bool isDateOrTime(DcmEVR vr) {
    return vr == EVR_DA || vr == EVR_TM || vr == EVR_DT || vr == EVR_AS;
}

// What a needle found in a text is, and where it stands: [first, end) of the
// folded text.
struct Found {
    std::size_t first;
    std::size_t end;
    unsigned char traits;
};

bool isPadding(char c) { return c == ' ' || c == '\0'; }

// Whether [first, end) is one whole value of the text (padding aside).
bool wholeValue(std::string_view text, std::size_t first, std::size_t end) {
    while (first > 0 && isPadding(text[first - 1])) --first;
    while (end < text.size() && isPadding(text[end])) ++end;
    return (first == 0 || text[first - 1] == '\\') && (end == text.size() || text[end] == '\\');
}

// Whether the byte joins the words on either side of it into one token
// ("4711-2", "0.884213", "T2-TSE").
bool joinsWords(char c) { return c == '-' || c == '.' || c == '/' || c == '_' || c == ':'; }

// Whether [first, end) is digits alone that no other letter or digit
// joins, right beside them or through a joining byte: "4711" in "code 4711"
// but not in "4711-2" nor in "P4711".
bool wholeToken(std::string_view text, std::size_t first, std::size_t end,
                bool digitsAlone = true) {
    for (std::size_t i = first; digitsAlone && i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    auto word = [&](std::size_t at) {
        return isWordByte(static_cast<unsigned char>(text[at]), false);
    };
    const bool before =
        first == 0 ||
        (!word(first - 1) && !(joinsWords(text[first - 1]) && first >= 2 && word(first - 2)));
    const bool after =
        end == text.size() ||
        (!word(end) && !(joinsWords(text[end]) && end + 1 < text.size() && word(end + 1)));
    return before && after;
}

// Whether [first, end) is joined to a further word by a hyphen, an
// underscore or a slash: the inside of a technical word ("T2-TSE-COR").
bool insideJoinedWord(std::string_view text, std::size_t first, std::size_t end) {
    auto joined = [&](char c) { return c == '-' || c == '_' || c == '/'; };
    auto word = [&](std::size_t at) {
        return isWordByte(static_cast<unsigned char>(text[at]), false);
    };
    return (first >= 2 && joined(text[first - 1]) && word(first - 2)) ||
           (end + 1 < text.size() && joined(text[end]) && word(end + 1));
}

// Whether another name part found stands right beside the one at `found`,
// with no more than a few blanks or marks between them ("Lena Hand",
// "HAND, LENA", "Anna-Lena").
bool besidePart(const Found& found, const std::vector<Found>& all, std::string_view text) {
    for (const Found& other : all) {
        if (!(other.traits & NamePart)) continue;
        std::size_t from = 0;
        std::size_t to = 0;
        if (other.end <= found.first) {
            from = other.end;
            to = found.first;
        } else if (found.end <= other.first) {
            from = found.end;
            to = other.first;
        } else {
            continue;
        }
        // CJK names are written together: one part right after another.
        if (to == from) {
            if (from > 0 && from < text.size() && inCjkCharacter(text, from - 1) &&
                inCjkCharacter(text, from)) {
                return true;
            }
            continue;
        }
        if (to - from > 3) continue;
        if (std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                        text.begin() + static_cast<std::ptrdiff_t>(to), [](char c) {
                            return c == ' ' || c == ',' || c == '^' || c == '-' || c == '\'' ||
                                   c == '.' || c == '=';
                        })) {
            return true;
        }
    }
    return false;
}

// Whether the word before `first` introduces a person: a title ("Dr", "Mrs")
// or a word that says a name follows ("patient", "name:").
bool namedPerson(std::string_view text, std::size_t first) {
    std::size_t at = first;
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '.' || text[at - 1] == ':' ||
                      text[at - 1] == ',')) {
        --at;
    }
    if (at == first) return false;
    std::size_t start = at;
    while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
    const std::string_view word = text.substr(start, at - start);
    static constexpr std::string_view titles[] = {
        "dr",        "mr",     "mrs",   "ms",    "miss",    "mx",    "prof",
        "professor", "doctor", "sir",   "dame",  "mister",  "madam", "patient",
        "pt",        "name",   "named", "nurse", "surname", "dear",  "by",
    };
    return std::find(std::begin(titles), std::end(titles), word) != std::end(titles);
}

// Whether a needle found at `found` stands there for the source's value.
// A value with a form of its own is the source's only when it is one whole
// value of it, or holds a name part beside another; digits alone are an ID
// only as a token of their own, never in a date or a time; a name part that
// is a common word, or of two letters, stands for the name only beside
// another part or where a person is named, and one of three letters not
// inside a technical word.
bool standsForSource(const Found& found, const std::vector<Found>& all, std::string_view text,
                     DcmEVR vr) {
    if ((found.traits & Digits) &&
        (isDateOrTime(vr) || !wholeToken(text, found.first, found.end))) {
        return false;
    }
    // The digits of an ID with letters may have letters of their own
    // around them ("MR5582107"), but no number they are part of.
    if (found.traits & IdDigits) {
        auto letter = [&](std::size_t at) { return text[at] >= 'a' && text[at] <= 'z'; };
        std::size_t first = found.first;
        while (first > 0 && found.first - first < 2 && letter(first - 1)) --first;
        std::size_t end = found.end;
        while (end < text.size() && end - found.end < 2 && letter(end)) ++end;
        if (!wholeToken(text, first, end, false)) return false;
    }
    const bool part = (found.traits & NamePart) != 0;
    if (part && besidePart(found, all, text)) return true;
    if (carriesStructure(vr)) {
        return wholeValue(text, found.first, found.end) &&
               !(found.traits & (CommonWord | ShortPart));
    }
    if (!part) return true;
    if (found.traits & PairPart) return namedPerson(text, found.first);
    if (vr == EVR_PN || namedPerson(text, found.first)) return true;
    if (found.traits & CommonWord) return false;
    return !(found.traits & ShortPart) || !insideJoinedWord(text, found.first, found.end);
}

using Replacement = std::pair<std::pair<std::size_t, std::size_t>, std::string>;

// The value with the characters of each range masked, each in its own
// character set (an 'X', or a full-width one inside a double-byte run, so
// that the value keeps its length in characters and its escapes), value
// separators kept; and the bytes of each replacement (none of which
// overlap) replaced by its text.
std::string maskedValue(std::string_view value,
                        std::vector<std::pair<std::size_t, std::size_t>> ranges,
                        std::vector<Replacement> replacements, const deid::CharacterSet& set,
                        bool personName) {
    std::sort(ranges.begin(), ranges.end());
    std::sort(replacements.begin(), replacements.end());
    std::string masked;
    masked.reserve(value.size());
    std::size_t next = 0;
    std::size_t replaced = 0;
    std::size_t at = 0;  // the bytes before are written
    for (const deid::WrittenCharacter& c : set.characters(value, personName)) {
        if (c.first < at) continue;
        // What lies between characters (escape sequences) stays.
        masked += value.substr(at, c.first - at);
        at = c.first;
        if (replaced < replacements.size() && replacements[replaced].first.first == c.first) {
            masked += replacements[replaced].second;
            at = replacements[replaced].first.second;
            ++replaced;
            continue;
        }
        while (next < ranges.size() && ranges[next].second <= c.first) ++next;
        const bool inside = next < ranges.size() && ranges[next].first <= c.first;
        if (!inside || value[c.first] == '\\') {
            masked += value.substr(c.first, c.end - c.first);
        } else {
            masked += c.mask;
        }
        at = c.end;
    }
    masked += value.substr(std::min(at, value.size()));
    return masked;
}

// Calls `visit(element, topLevel)` for every element that is not a
// sequence, inside the items of every sequence too, in order, until it
// answers true; answers whether it did. The code attributes of an item's
// coded concept of the standard's schemes are vocabulary and left out. The
// elements and items are taken one after the other through their
// containers' cursors: finding one by its position walks DCMTK's list from
// its start, each time.
template <class Visit>
bool anyValue(DcmItem& item, const Visit& visit, bool topLevel = true,
              const deid::CharacterSet& inherited = deid::CharacterSet()) {
    // An item's own Specific Character Set holds for it and its sequences;
    // it comes before every attribute that it may concern.
    std::optional<deid::CharacterSet> own;
    const deid::CharacterSet* set = &inherited;
    const bool vocabulary = deid::holdsStandardCode(item);
    OFString designator;
    if (vocabulary) item.findAndGetOFString(DCM_CodingSchemeDesignator, designator);
    // A standard code stays vocabulary while it is one: its Code Value of
    // the scheme's form; its meaning is searched.
    auto isVocabulary = [&](DcmElement& element, const DcmTagKey& tag) {
        if (tag == DCM_CodeMeaning) return false;
        if (tag != DCM_CodeValue) return true;
        return deid::isStandardCodeValue(std::string_view(designator.c_str(), designator.length()),
                                         valueView(element));
    };
    for (DcmObject* object = item.nextInContainer(nullptr); object;
         object = item.nextInContainer(object)) {
        auto* element = static_cast<DcmElement*>(object);
        if (element->ident() != EVR_SQ) {
            const DcmTagKey tag = element->getTag().getXTag();
            if (vocabulary && deid::isCodeAttribute(tag) && isVocabulary(*element, tag)) continue;
            if (deid::holdsStandardTerm(*element)) continue;
            // Its defined terms name character sets, never anybody.
            if (tag == DCM_SpecificCharacterSet) {
                own.emplace(valueView(*element));
                set = &*own;
                continue;
            }
            if (visit(*element, topLevel, *set)) return true;
            continue;
        }
        auto* sequence = static_cast<DcmSequenceOfItems*>(element);
        for (DcmObject* nested = sequence->nextInContainer(nullptr); nested;
             nested = sequence->nextInContainer(nested)) {
            if (anyValue(*static_cast<DcmItem*>(nested), visit, false, *set)) return true;
        }
    }
    return false;
}

}  // namespace

// Finds needles in a text as whole words, all of them in one pass over the
// text (an Aho-Corasick automaton): the time is that of the text and of the
// needles, never of the one times the other. Needles and text are both
// folded (lower case, accents read as their base letters) before; a needle
// stands in a text as a whole word where the text holds it with no word byte
// right before or after it; a dot belongs to a word when the needle has one
// (a UID).
//
// Where a needle may start depends on the byte before it, which is no part
// of the needle. So the automaton reads marks of such places as well: after
// each byte that is not a word byte, and at the text's start, Start alone
// after a dot, where only a needle without dots may start, and DottedStart
// and Start after any other, where either kind may. Each needle is entered
// with the same marks inside it, and with Start, or DottedStart and Start,
// before it: it then matches just where it may start. Where it may end
// depends on the byte after it, which the search looks at where a match ends.
class LeakCheck::Search {
  public:
    // `needles`: lower case, none of them empty, no two alike.
    explicit Search(const std::vector<const std::string*>& needles) {
        rootChildren_.fill(-1);
        // At most a node per byte and mark of each needle: made in one piece.
        std::size_t most = 1;
        for (const std::string* needle : needles) most += 2 * needle->size() + 2;
        nodes_.reserve(most);
        nodes_.emplace_back();
        for (std::size_t i = 0; i < needles.size(); ++i) {
            const std::string& needle = *needles[i];
            const bool dotted = needle.find('.') != std::string::npos;
            int node = 0;
            if (dotted) node = childOrNew(node, DottedStart);
            node = childOrNew(node, Start);
            for (std::size_t k = 0; k < needle.size(); ++k) {
                const auto byte = static_cast<unsigned char>(needle[k]);
                node = childOrNew(node, byte);
                if (k + 1 < needle.size() && !wordByteAt(needle, k)) {
                    if (byte != '.') node = childOrNew(node, DottedStart);
                    node = childOrNew(node, Start);
                }
            }
            nodes_[static_cast<std::size_t>(node)].needle = static_cast<int>(i);
            nodes_[static_cast<std::size_t>(node)].length = static_cast<int>(needle.size());
            nodes_[static_cast<std::size_t>(node)].dotted = dotted;
        }
        linkSuffixes();
    }

    bool empty() const { return nodes_.size() == 1; }

    // Calls `hit(first, end, needle)` for the bytes [first, end) of `text`
    // where a needle stands, each of those that end at one place, until it
    // answers true; answers whether it did.
    template <class Hit>
    bool each(std::string_view text, const Hit& hit) const {
        return scan(text, [&](int node, bool dottedToo, std::size_t end) {
            for (int kind = 0; kind < (dottedToo ? 2 : 1); ++kind) {
                for (int at = nearest_[kind][static_cast<std::size_t>(node)]; at >= 0;
                     at = nearest_[kind][static_cast<std::size_t>(
                         nodes_[static_cast<std::size_t>(at)].fail)]) {
                    const Node& found = nodes_[static_cast<std::size_t>(at)];
                    if (hit(end - static_cast<std::size_t>(found.length), end,
                            static_cast<std::size_t>(found.needle))) {
                        return true;
                    }
                }
            }
            return false;
        });
    }

    // Sets found[i] for each needle i that stands in `text`. A needle once
    // found is left out of later searches, so that each is reported once.
    void findEach(std::string_view text, std::vector<bool>& found) {
        scan(text, [&](int node, bool dottedToo, std::size_t) {
            for (int kind = 0; kind < (dottedToo ? 2 : 1); ++kind) {
                for (int at = notFound(kind, node); at >= 0;
                     at = notFound(kind, nodes_[static_cast<std::size_t>(at)].fail)) {
                    Node& hit = nodes_[static_cast<std::size_t>(at)];
                    hit.found = true;
                    found[static_cast<std::size_t>(hit.needle)] = true;
                }
            }
            return false;
        });
    }

  private:
    static constexpr int Start = 256;
    static constexpr int DottedStart = 257;

    struct Node {
        int fail = 0;  // the node of the longest proper suffix
        int firstChild = -1;
        int nextSibling = -1;
        int needle = -1;  // the needle that ends here
        int length = 0;   // its bytes
        std::uint16_t symbol = 0;
        bool dotted = false;  // that needle has a dot
        bool found = false;   // by findEach
    };

    int child(int node, int symbol) const {
        if (node == 0) return rootChildren_[static_cast<std::size_t>(symbol)];
        for (int c = nodes_[static_cast<std::size_t>(node)].firstChild; c >= 0;
             c = nodes_[static_cast<std::size_t>(c)].nextSibling) {
            if (nodes_[static_cast<std::size_t>(c)].symbol == symbol) return c;
        }
        return -1;
    }

    int childOrNew(int node, int symbol) {
        if (const int existing = child(node, symbol); existing >= 0) return existing;
        const int made = static_cast<int>(nodes_.size());
        Node fresh;
        fresh.symbol = static_cast<std::uint16_t>(symbol);
        if (node == 0) {
            rootChildren_[static_cast<std::size_t>(symbol)] = made;
        } else {
            fresh.nextSibling = nodes_[static_cast<std::size_t>(node)].firstChild;
            nodes_[static_cast<std::size_t>(node)].firstChild = made;
        }
        nodes_.push_back(fresh);
        return made;
    }

    // The node reached from `node` by `symbol`: the longest suffix of what
    // has been read that is the start of a needle.
    int next(int node, int symbol) const {
        for (;;) {
            if (const int c = child(node, symbol); c >= 0) return c;
            if (node == 0) return 0;
            node = nodes_[static_cast<std::size_t>(node)].fail;
        }
    }

    // Suffix links, level by level; and for each node the nearest node on
    // its chain of suffixes (itself first) where a needle of each kind ends.
    void linkSuffixes() {
        nearest_[0].assign(nodes_.size(), -1);
        nearest_[1].assign(nodes_.size(), -1);
        std::vector<int> queue;
        queue.reserve(nodes_.size());
        queue.push_back(0);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const int parent = queue[head];
            auto visitChild = [&](int c) {
                Node& node = nodes_[static_cast<std::size_t>(c)];
                node.fail = parent == 0
                                ? 0
                                : next(nodes_[static_cast<std::size_t>(parent)].fail, node.symbol);
                for (int kind = 0; kind < 2; ++kind) {
                    const bool ends = node.needle >= 0 && node.dotted == (kind == 1);
                    nearest_[kind][static_cast<std::size_t>(c)] =
                        ends ? c : nearest_[kind][static_cast<std::size_t>(node.fail)];
                }
                queue.push_back(c);
            };
            if (parent == 0) {
                for (const int c : rootChildren_) {
                    if (c >= 0) visitChild(c);
                }
            } else {
                for (int c = nodes_[static_cast<std::size_t>(parent)].firstChild; c >= 0;
                     c = nodes_[static_cast<std::size_t>(c)].nextSibling) {
                    visitChild(c);
                }
            }
        }
    }

    // The nearest node on the chain of `node` where a needle of the kind
    // ends that findEach has not found yet; the chain is shortened on the
    // way past the found ones.
    int notFound(int kind, int node) {
        std::vector<int>& nearest = nearest_[kind];
        int at = nearest[static_cast<std::size_t>(node)];
        while (at >= 0 && nodes_[static_cast<std::size_t>(at)].found) {
            at = nearest[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(at)].fail)];
        }
        for (int from = node; nearest[static_cast<std::size_t>(from)] != at;) {
            const int passed = nearest[static_cast<std::size_t>(from)];
            nearest[static_cast<std::size_t>(from)] = at;
            from = nodes_[static_cast<std::size_t>(passed)].fail;
        }
        return at;
    }

    // Reads the text; at each place where a needle may end, calls
    // `atEnd(node, dottedToo, end)` (dottedToo: a needle with dots may end
    // there as well; end: the place after it), until it answers true.
    template <class AtEnd>
    bool scan(std::string_view text, const AtEnd& atEnd) const {
        int node = next(next(0, DottedStart), Start);
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            node = next(node, byte);
            if (i + 1 == text.size()) return atEnd(node, true, i + 1);
            const auto after = static_cast<unsigned char>(text[i + 1]);
            if (!wordByteAt(text, i + 1) && atEnd(node, after != '.', i + 1)) return true;
            if (!wordByteAt(text, i)) {
                if (byte != '.') node = next(node, DottedStart);
                node = next(node, Start);
            }
        }
        return false;
    }

    std::vector<Node> nodes_;
    std::array<int, 258> rootChildren_{};
    std::vector<int> nearest_[2];  // without dots, with dots
};

// Finds IDs however they are written: the needles are the letters and digits
// of IDs alone ("zq5582107", "5582107"), and the text is read without the
// separators (blanks, dashes, underscores, slashes) between its letters and
// digits, so that "ZQ-558-2107" and "zq 558 2107" read "zq5582107". A needle
// stands there where, in the text itself, no word byte is right before or
// after it, or one letter is and no word byte after that ("ZQ5582107A").
// All needles are found in one pass (an Aho-Corasick automaton without the
// marks of the word search: where a needle may start is told by the text
// once it is found); at one place of the text, the needles that end there are
// those of the chain of outputs, no more of them than there are IDs.
class LeakCheck::JoinedSearch {
  public:
    // `needles`: none of them empty, no two alike.
    explicit JoinedSearch(const std::vector<const std::string*>& needles) {
        rootChildren_.fill(-1);
        std::size_t most = 1;
        for (const std::string* needle : needles) most += needle->size();
        nodes_.reserve(most);
        nodes_.emplace_back();
        for (std::size_t i = 0; i < needles.size(); ++i) {
            int node = 0;
            for (const char c : *needles[i]) node = childOrNew(node, static_cast<unsigned char>(c));
            nodes_[static_cast<std::size_t>(node)].length = static_cast<int>(needles[i]->size());
            nodes_[static_cast<std::size_t>(node)].needle = static_cast<int>(i);
        }
        // Suffix links and output links, level by level.
        std::vector<int> queue{0};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const int parent = queue[head];
            auto visitChild = [&](int c) {
                Node& node = nodes_[static_cast<std::size_t>(c)];
                node.fail = parent == 0
                                ? 0
                                : next(nodes_[static_cast<std::size_t>(parent)].fail, node.symbol);
                const Node& fail = nodes_[static_cast<std::size_t>(node.fail)];
                node.output = fail.length > 0 ? node.fail : fail.output;
                queue.push_back(c);
            };
            if (parent == 0) {
                for (const int c : rootChildren_) {
                    if (c >= 0) visitChild(c);
                }
            } else {
                for (int c = nodes_[static_cast<std::size_t>(parent)].firstChild; c >= 0;
                     c = nodes_[static_cast<std::size_t>(c)].nextSibling) {
                    visitChild(c);
                }
            }
        }
    }

    bool empty() const { return nodes_.size() == 1; }

    // Calls `hit(first, end, needle)` for the bytes [first, end) of the
    // folded text where a needle stands, until it answers true; answers
    // whether it did.
    template <class Hit>
    bool each(const std::string& text, const Hit& hit) const {
        if (empty()) return false;
        int node = 0;
        std::size_t read = 0;         // bytes of the joined text
        std::vector<std::size_t> at;  // where each of them is in the text
        at.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            const bool separator = byte == ' ' || byte == '-' || byte == '_' || byte == '/';
            if (separator && i > 0 && i + 1 < text.size() &&
                isAsciiAlnum(static_cast<unsigned char>(text[i - 1])) &&
                isAsciiAlnum(static_cast<unsigned char>(text[i + 1]))) {
                continue;
            }
            at.push_back(i);
            ++read;
            node = next(node, byte);
            const Node& here = nodes_[static_cast<std::size_t>(node)];
            for (int n = here.length > 0 ? node : here.output; n >= 0;
                 n = nodes_[static_cast<std::size_t>(n)].output) {
                const Node& found = nodes_[static_cast<std::size_t>(n)];
                const auto length = static_cast<std::size_t>(found.length);
                const std::size_t first = at[read - length];
                if (standsAlone(text, first, i + 1) &&
                    hit(first, i + 1, static_cast<std::size_t>(found.needle))) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    struct Node {
        int fail = 0;
        int firstChild = -1;
        int nextSibling = -1;
        int length = 0;   // of the needle that ends here; 0: none does
        int needle = -1;  // its index
        int output = -1;  // the nearest node on the chain of suffixes where one ends
        unsigned char symbol = 0;
    };

    // Whether no word byte, or one or two letters and no word byte after
    // them, is on each side of [first, end): a prefix or a suffix ("MR",
    // "A") added to the ID.
    static bool standsAlone(const std::string& text, std::size_t first, std::size_t end) {
        auto word = [&](std::size_t at) {
            return isWordByte(static_cast<unsigned char>(text[at]), false);
        };
        auto letter = [&](std::size_t at) {
            return std::isalpha(static_cast<unsigned char>(text[at])) != 0;
        };
        std::size_t before = first;
        while (before > 0 && first - before < 2 && letter(before - 1)) --before;
        std::size_t after = end;
        while (after < text.size() && after - end < 2 && letter(after)) ++after;
        return (before == 0 || !word(before - 1)) && (after == text.size() || !word(after));
    }

    int child(int node, unsigned char symbol) const {
        if (node == 0) return rootChildren_[symbol];
        for (int c = nodes_[static_cast<std::size_t>(node)].firstChild; c >= 0;
             c = nodes_[static_cast<std::size_t>(c)].nextSibling) {
            if (nodes_[static_cast<std::size_t>(c)].symbol == symbol) return c;
        }
        return -1;
    }

    int childOrNew(int node, unsigned char symbol) {
        if (const int existing = child(node, symbol); existing >= 0) return existing;
        const int made = static_cast<int>(nodes_.size());
        Node fresh;
        fresh.symbol = symbol;
        if (node == 0) {
            rootChildren_[symbol] = made;
        } else {
            fresh.nextSibling = nodes_[static_cast<std::size_t>(node)].firstChild;
            nodes_[static_cast<std::size_t>(node)].firstChild = made;
        }
        nodes_.push_back(fresh);
        return made;
    }

    int next(int node, unsigned char symbol) const {
        for (;;) {
            if (const int c = child(node, symbol); c >= 0) return c;
            if (node == 0) return 0;
            node = nodes_[static_cast<std::size_t>(node)].fail;
        }
    }

    std::vector<Node> nodes_;
    std::array<int, 256> rootChildren_{};
};

namespace {

// The letters and digits alone of a folded value, as IDs are searched for.
std::string joinedForm(std::string_view folded) {
    std::string joined;
    for (const char c : folded) {
        if (isAsciiAlnum(static_cast<unsigned char>(c))) joined += c;
    }
    return joined;
}

}  // namespace

void AllowedValues::add(const std::string& value) {
    std::string folded = fold(trimmed(value)).text;
    if (folded_.count(folded)) return;
    joined_.insert(joinedForm(folded));
    folded_.insert(std::move(folded));
}

void LeakCheck::allow(const std::string& value) {
    // The searches are made anew only for a value not allowed before: the
    // run allows the new IDs given so far before each search.
    if (!allowed_.insert(fold(trimmed(value)).text).second) return;
    search_.reset();
    joinedSearch_.reset();
}

void LeakCheck::note(const std::string& raw, bool isName, bool isId,
                     std::vector<std::string>& needles) {
    // Each of the values of a multi-valued element.
    const bool identity = &needles == &needles_;
    deid::anyOfValues(raw, [&](std::string_view one) {
        const std::string value = fold(trimmed(one)).text;
        if (writtenByProfile(value)) return false;
        // Short or merely numeric values would be found by chance in any file.
        const bool numeric = letters(value) == 0;
        if (value.size() >= 3 && (!numeric || value.size() >= 6)) {
            needles.push_back(value);
            // A name of one part is read as a part.
            if (identity && !isName) wholes_.insert(value);
        }
        if (isName) {
            // Each part of a person name: family, given, middle..., in every
            // representation, also split at blanks; and the parts run
            // together in either order ("hollowaybeatrix", "beatrixholloway").
            // A part of two letters is one too, found beside another part.
            // A hyphenated or apostrophed part ("anna-lena", "o'brien") is
            // also each of its halves, and written without its mark or with
            // a blank for it ("obrien", "o brien").
            std::vector<std::string> parts;
            std::string part;
            auto notePart = [&](const std::string& text) {
                if (letters(text) < 2 || writtenByProfile(text)) return;
                needles.push_back(text);
                parts_.insert(text);
            };
            for (char c : value + "^") {
                if (c == '^' || c == '=' || c == ' ' || c == ',') {
                    notePart(part);
                    if (part.find_first_of("-'") != std::string::npos) {
                        std::string half;
                        std::string joined;
                        std::string spaced = part;
                        for (const char k : part + "-") {
                            if (k == '-' || k == '\'') {
                                notePart(half);
                                half.clear();
                            } else {
                                half += k;
                                joined += k;
                            }
                        }
                        std::replace_if(
                            spaced.begin(), spaced.end(),
                            [](char k) { return k == '-' || k == '\''; }, ' ');
                        notePart(joined);
                        if (letters(spaced) >= 3 && !writtenByProfile(spaced))
                            needles.push_back(spaced);
                    }
                    if (!part.empty()) parts.push_back(part);
                    part.clear();
                } else {
                    part += c;
                }
            }
            if (parts.size() > 6) parts.resize(6);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                for (std::size_t k = 0; k < parts.size(); ++k) {
                    const std::string joined = parts[i] + parts[k];
                    if (i != k && letters(joined) >= 5) needles.push_back(joined);
                }
            }
            if (parts.size() > 2) {
                std::string inOrder;
                std::string reversed;
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    inOrder += parts[i];
                    reversed += parts[parts.size() - 1 - i];
                }
                needles.push_back(inOrder);
                needles.push_back(reversed);
            }
        }
        if (isId) {
            // An ID is written with separators or without, with a letter
            // added, or by its digits alone.
            std::string joined;
            std::string digits;
            for (const char c : value) {
                if (isAsciiAlnum(static_cast<unsigned char>(c))) joined += c;
                if (c >= '0' && c <= '9') digits += c;
            }
            if (joined.size() >= 4 && !writtenByProfile(joined)) joined_.push_back(joined);
            if (digits.size() >= 4 && !writtenByProfile(digits)) joined_.push_back(digits);
            if (digits.size() >= 4 && digits == joined && !writtenByProfile(digits))
                digitIds_.insert(digits);
        }
        return false;
    });
}

void LeakCheck::noteBirthDate(const std::string& raw) {
    const std::string date = trimmed(raw);
    if (date.size() != 8 || writtenByProfile(date) ||
        !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return;
    }
    static constexpr const char* months[] = {"january",   "february", "march",    "april",
                                             "may",       "june",     "july",     "august",
                                             "september", "october",  "november", "december"};
    birthDate_ = date;
    sourceDates_.insert(date);
    const std::string year = date.substr(0, 4);
    const std::string month = date.substr(4, 2);
    const std::string day = date.substr(6, 2);
    const int monthNumber = std::stoi(month);
    if (monthNumber < 1 || monthNumber > 12) return;
    const std::string monthName = months[monthNumber - 1];
    const std::string shortDay = day[0] == '0' ? day.substr(1) : day;
    // The date as people write it.
    for (const std::string& form : {
             date,
             year + "-" + month + "-" + day,
             year + "/" + month + "/" + day,
             day + "/" + month + "/" + year,
             month + "/" + day + "/" + year,
             day + "." + month + "." + year,
             day + "-" + month + "-" + year,
             shortDay + " " + monthName.substr(0, 3) + " " + year,
             day + " " + monthName.substr(0, 3) + " " + year,
             shortDay + " " + monthName + " " + year,
             day + " " + monthName + " " + year,
         }) {
        needles_.push_back(form);
        dates_.insert(form);
    }
}

void LeakCheck::collect(DcmItem& dataset, const BasicProfileTable& table,
                        const std::set<DcmTagKey>& ruleTags) {
    auto treated = [&](const DcmTagKey& tag, bool topLevel) {
        return table.codesFor(tag).has_value() || (topLevel && ruleTags.count(tag));
    };
    std::vector<std::string> context;
    anyValue(dataset, [&](DcmElement& element, bool topLevel, const deid::CharacterSet& set) {
        const DcmTagKey tag = element.getTag().getXTag();
        // Private values are removed whole, unsearched: vendors keep their
        // model names and measurements there, which standard attributes
        // rightly repeat. A patient's name or ID there is the source's name
        // or ID, which is searched for anyway.
        if (!treated(tag, topLevel) || tag.isPrivate() || tag == DCM_PixelData) return false;
        if (tag == DCM_PatientBirthDate) {
            noteBirthDate(valueText(element));
            identityValues_.push_back({valueText(element), IdentityValue::Kind::date});
            return false;
        }
        // The text an element was stored with may differ from its dictionary
        // VR; the dictionary says what it means.
        const DcmEVR meaning = dictionaryTag(tag).getEVR();
        const DcmEVR stored = element.ident();
        // Dates are searched for in the pixels only: in text the profile
        // removes or shifts them all.
        if (meaning == EVR_DA || meaning == EVR_DT) {
            const std::string date = valueText(element);
            if (date.size() >= 8) {
                identityValues_.push_back({date.substr(0, 8), IdentityValue::Kind::date});
                deid::anyOfValues(date, [&](std::string_view one) {
                    one = deid::withoutPadding(one);
                    if (one.size() >= 8) sourceDates_.insert(std::string(one.substr(0, 8)));
                    return false;
                });
            }
            return false;
        }
        if (!isIdentifyingTextVr(meaning) && !isIdentifyingTextVr(stored)) return false;
        const bool identity = namesIdentity(tag, meaning, stored);
        const bool name = meaning == EVR_PN || stored == EVR_PN;
        // Read as the characters its set says, so that a name is cut into
        // its parts at its own '^' and '=', never at a byte of a character.
        const std::string text = textIn(valueView(element), set, stored == EVR_PN);
        if (identity && meaning != EVR_UI && stored != EVR_UI) {
            identityValues_.push_back({text, name ? IdentityValue::Kind::name
                                             : holdsId(tag, meaning, stored)
                                                 ? IdentityValue::Kind::id
                                                 : IdentityValue::Kind::text});
        }
        note(text, name, identity && holdsId(tag, meaning, stored), identity ? needles_ : context);
        return false;
    });
    // Clinical text that the source also holds where nothing removes it
    // ("WHOLE BODY" in a series description and in Body Part Examined) is
    // no trace of the patient: only the rest is searched for.
    if (!context.empty()) {
        std::sort(context.begin(), context.end());
        context.erase(std::unique(context.begin(), context.end()), context.end());
        std::vector<const std::string*> searched;
        for (const std::string& needle : context) searched.push_back(&needle);
        Search search(searched);
        std::vector<bool> kept(context.size(), false);
        anyValue(dataset, [&](DcmElement& element, bool topLevel, const deid::CharacterSet& set) {
            const DcmTagKey tag = element.getTag().getXTag();
            if (treated(tag, topLevel) || tag.isPrivate() || tag == DCM_PixelData ||
                !element.isaString()) {
                return false;
            }
            const std::string text =
                readValue(valueView(element), set, element.ident() == EVR_PN).text;
            if (!text.empty()) search.findEach(text, kept);
            return false;
        });
        for (std::size_t i = 0; i < context.size(); ++i) {
            if (!kept[i]) needles_.push_back(std::move(context[i]));
        }
    }
    for (std::vector<std::string>* needles : {&needles_, &joined_}) {
        std::sort(needles->begin(), needles->end());
        needles->erase(std::unique(needles->begin(), needles->end()), needles->end());
    }
    search_.reset();
    joinedSearch_.reset();
}

void LeakCheck::makeSearches() const {
    const std::size_t runAllowed = runAllowed_ ? runAllowed_->size() : 0;
    if (search_ && joinedSearch_ && runAllowed == runAllowedSearched_) return;
    runAllowedSearched_ = runAllowed;
    // The needles still searched for.
    std::vector<const std::string*> searched;
    for (const std::string& needle : needles_) {
        if (!allowed(needle)) searched.push_back(&needle);
    }
    TextSet allowedJoined;
    for (const std::string& value : allowed_) allowedJoined.insert(joinedForm(value));
    std::vector<const std::string*> joined;
    for (const std::string& needle : joined_) {
        if (!allowedJoined.count(needle) && !(runAllowed_ && runAllowed_->holdsJoined(needle)))
            joined.push_back(&needle);
    }
    searchTraits_.clear();
    for (const std::string* needle : searched) searchTraits_.push_back(traitsOf(*needle));
    joinedTraits_.clear();
    for (const std::string* needle : joined) {
        const bool digits = std::all_of(needle->begin(), needle->end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        joinedTraits_.push_back(!digits ? 0 : digitIds_.count(*needle) ? Digits : IdDigits);
    }
    search_ = std::make_shared<const Search>(searched);
    joinedSearch_ = std::make_shared<const JoinedSearch>(joined);
}

unsigned char LeakCheck::traitsOf(const std::string& needle) const {
    unsigned char traits = 0;
    if (!dates_.count(needle) &&
        std::all_of(needle.begin(), needle.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        traits |= Digits;
    }
    if (parts_.count(needle) && !wholes_.count(needle)) {
        traits |= NamePart;
        if (CommonWords::builtIn().contains(needle)) traits |= CommonWord;
        const int length = letters(needle);
        if (length <= 3) traits |= ShortPart;
        // One CJK character is as short a part as two Latin letters.
        if (length <= 2 || oneCjkCharacter(needle)) traits |= PairPart;
    }
    return traits;
}

template <class Hit>
bool LeakCheck::eachHit(std::string_view value, DcmEVR vr, const deid::CharacterSet& set,
                        const Hit& hit) const {
    makeSearches();
    if ((search_->empty() && joinedSearch_->empty()) || value.empty()) return false;
    // Each value is read once as the search reads it; where a needle stands
    // in that reading gives the bytes of the value it was read from.
    const Folded folded = readValue(value, set, vr == EVR_PN);
    if (allowed(deid::withoutPadding(folded.text))) return false;  // written by right
    // Every needle found first: whether one stands for the source's value
    // may depend on the others beside it.
    std::vector<Found> found;
    if (!search_->empty()) {
        search_->each(folded.text, [&](std::size_t first, std::size_t end, std::size_t needle) {
            found.push_back({first, end, searchTraits_[needle]});
            return false;
        });
    }
    if (writesIds(vr)) {
        joinedSearch_->each(folded.text,
                            [&](std::size_t first, std::size_t end, std::size_t needle) {
                                found.push_back({first, end, joinedTraits_[needle]});
                                return false;
                            });
    }
    // A class, transfer syntax or coding scheme UID is vocabulary, whatever
    // digits of an ID it holds; asked only where something is found.
    std::optional<bool> vocabulary;
    for (const Found& one : found) {
        if (!standsForSource(one, found, folded.text, vr)) continue;
        if (vr == EVR_UI && !vocabulary) vocabulary = deid::holdsWellKnownUidsOnly(value);
        if (vocabulary == true) return false;
        if (hit(folded.firstOf(one.first), folded.endOf(one.end - 1))) return true;
    }
    // The birth date (with the intervals kept, any date of the source) in
    // whatever form text has it.
    if (writesProse(vr) && !sourceDates_.empty()) {
        for (const deid::WrittenDate& date : deid::writtenDates(folded.text)) {
            if (sourceDate(date) && hit(folded.firstOf(date.first), folded.endOf(date.end - 1)))
                return true;
        }
    }
    return false;
}

std::optional<std::string> LeakCheck::sourceDate(const deid::WrittenDate& date) const {
    auto matches = [&](const std::string& noted) {
        if (noted.size() != 8) return false;
        const int year = std::stoi(noted.substr(0, 4));
        return std::stoi(noted.substr(4, 2)) == date.month &&
               std::stoi(noted.substr(6, 2)) == date.day &&
               (date.twoDigitYear ? year % 100 == date.year : year == date.year);
    };
    if (!birthDate_.empty() && matches(birthDate_)) return birthDate_;
    if (!shiftDays_) return std::nullopt;
    for (const std::string& noted : sourceDates_) {
        if (matches(noted)) return noted;
    }
    return std::nullopt;
}

std::optional<std::string> LeakCheck::shiftedDate(std::string_view value, std::size_t first,
                                                  std::size_t end, const std::string& date) const {
    if (!shiftDays_) return std::nullopt;
    const std::optional<std::string> moved = shiftDateValue(date, EVR_DA, *shiftDays_);
    if (!moved || moved->size() != 8) return std::nullopt;
    const std::string_view text = value.substr(first, end - first);
    // The text is read again, alone, as the search read it: the date's parts
    // stand at the same places.
    const Folded folded = fold(text);
    std::vector<deid::WrittenDate> read = deid::writtenDates(folded.text);
    const auto same = std::find_if(read.begin(), read.end(), [&](const deid::WrittenDate& d) {
        return d.first == 0 && d.end == folded.text.size() && sourceDate(d) == date;
    });
    if (same == read.end()) return std::nullopt;
    // Where its parts stand in the text as written.
    for (deid::WrittenDate::Field* field : {&same->yearAt, &same->monthAt, &same->dayAt}) {
        *field = {folded.firstOf(field->first), folded.endOf(field->end - 1)};
    }
    const int year = std::stoi(moved->substr(0, 4));
    const int month = std::stoi(moved->substr(4, 2));
    const int day = std::stoi(moved->substr(6, 2));
    // Each part as it was written: its digits, its month name and its case.
    auto number = [](int n, std::size_t width) {
        std::string digits = std::to_string(n);
        while (digits.size() < width) digits.insert(digits.begin(), '0');
        return digits;
    };
    struct Part {
        deid::WrittenDate::Field at;
        std::string text;
    };
    std::vector<Part> parts;
    const std::size_t yearWidth = same->yearAt.end - same->yearAt.first;
    parts.push_back({same->yearAt, number(same->twoDigitYear ? year % 100 : year, yearWidth)});
    if (same->language < 0) {
        parts.push_back({same->monthAt, number(month, same->monthAt.end - same->monthAt.first)});
    } else {
        std::string name(deid::monthName(same->language, month, same->shortName));
        const std::string_view was =
            text.substr(same->monthAt.first, same->monthAt.end - same->monthAt.first);
        const bool upper =
            std::all_of(was.begin(), was.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (upper || (i == 0 && was[0] >= 'A' && was[0] <= 'Z'))
                name[i] = static_cast<char>(name[i] - 'a' + 'A');
        }
        parts.push_back({same->monthAt, name});
    }
    {
        const std::string_view was =
            text.substr(same->dayAt.first, same->dayAt.end - same->dayAt.first);
        std::size_t digits = 0;
        while (digits < was.size() && was[digits] >= '0' && was[digits] <= '9') ++digits;
        std::string written = number(day, digits);
        if (digits < was.size()) {
            // An ordinal's letters follow the new day.
            const char* suffix = (day % 10 == 1 && day != 11)   ? "st"
                                 : (day % 10 == 2 && day != 12) ? "nd"
                                 : (day % 10 == 3 && day != 13) ? "rd"
                                                                : "th";
            std::string_view old = was.substr(digits);
            std::string letters = old == "er" || old == "ER" ? std::string(old) : suffix;
            if (old.front() >= 'A' && old.front() <= 'Z') {
                for (char& c : letters)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            written += letters;
        }
        parts.push_back({same->dayAt, written});
    }
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.at.first < b.at.first; });
    std::string shifted;
    std::size_t at = 0;
    for (const Part& part : parts) {
        shifted += text.substr(at, part.at.first - at);
        shifted += part.text;
        at = part.at.end;
    }
    shifted += text.substr(at);
    return shifted;
}

std::optional<std::string> LeakCheck::findIn(DcmItem& dataset) const {
    std::optional<std::string> hit;
    anyValue(dataset, [&](DcmElement& element, bool topLevel, const deid::CharacterSet& set) {
        const DcmTagKey tag = element.getTag().getXTag();
        // The image itself is no text; pixel data inside an item (an icon)
        // may be anything and is read as text.
        if (topLevel && tag == DCM_PixelData) return false;
        if (!eachHit(valueView(element), element.ident(), set,
                     [](std::size_t, std::size_t) { return true; })) {
            return false;
        }
        hit = attributeName(tag);
        return true;
    });
    return hit;
}

bool LeakCheck::foundIn(std::string_view bytes) const {
    return eachHit(bytes, EVR_UN, deid::CharacterSet(),
                   [](std::size_t, std::size_t) { return true; });
}

std::vector<std::string> LeakCheck::mask(DcmItem& dataset, UidMapper& uids) const {
    std::vector<std::string> names;
    std::set<DcmTagKey> named;
    anyValue(dataset, [&](DcmElement& element, bool, const deid::CharacterSet& set) {
        const DcmTagKey tag = element.getTag().getXTag();
        if (!element.isaString() || rewrittenByWriter(tag)) return false;
        const std::string_view view = valueView(element);
        const bool personName = element.ident() == EVR_PN;
        std::vector<std::pair<std::size_t, std::size_t>> found;
        eachHit(view, element.ident(), set, [&](std::size_t first, std::size_t end) {
            found.emplace_back(first, end);
            return false;
        });
        if (found.empty()) return false;
        std::string value(view);
        const DcmEVR vr = element.ident();
        if (takesMask(vr)) {
            // With the intervals kept, a date of the source in text gives
            // way to itself moved back, as it was written; in a set that
            // reads bytes otherwise, it is masked.
            std::vector<Replacement> moved;
            std::size_t grown = 0;  // the bytes the moved dates add
            if (shiftDays_ && writesProse(vr) && !set.decodes()) {
                const Folded folded = fold(view);
                for (const deid::WrittenDate& date : deid::writtenDates(folded.text)) {
                    const std::optional<std::string> source = sourceDate(date);
                    if (!source) continue;
                    const std::size_t first = folded.firstOf(date.first);
                    const std::size_t end = folded.endOf(date.end - 1);
                    const bool taken = std::any_of(moved.begin(), moved.end(), [&](const auto& m) {
                        return m.first.first < end && first < m.first.second;
                    });
                    if (taken) continue;
                    // A date moved back may be written longer ("May" to
                    // "January"): where the value would then pass its VR's
                    // limit, the date is masked instead.
                    if (std::optional<std::string> text = shiftedDate(view, first, end, *source);
                        text &&
                        grownValueFits(vr, view.size() + grown + text->size() - (end - first))) {
                        grown += text->size() - std::min(text->size(), end - first);
                        moved.push_back({{first, end}, std::move(*text)});
                    }
                }
                // What is moved is not masked besides.
                found.erase(std::remove_if(found.begin(), found.end(),
                                           [&](const auto& range) {
                                               return std::any_of(
                                                   moved.begin(), moved.end(), [&](const auto& m) {
                                                       return m.first.first <= range.first &&
                                                              range.second <= m.first.second;
                                                   });
                                           }),
                            found.end());
            }
            value = maskedValue(value, std::move(found), std::move(moved), set, personName);
        } else if (vr == EVR_UI) {
            // Each UID of the value as the profile replaces UIDs.
            value = uids.mapEach(value);
        } else {
            value = dummyValue(vr);
        }
        element.putString(value.c_str(), static_cast<Uint32>(value.size()));
        if (named.insert(tag).second) names.push_back(attributeName(tag));
        return false;
    });
    return names;
}
