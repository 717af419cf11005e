#include "LeakCheck.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "BasicProfile.h"

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\0')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    return std::string(text);
}

unsigned char lowerByte(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool isWordByte(unsigned char c, bool dotsInWord) {
    return std::isalnum(c) || c >= 0x80 || (dotsInWord && c == '.');
}

int letters(std::string_view text) {
    return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
    }));
}

// Every value of an element as text, for the search: the string values, or
// the raw bytes of values of unknown form, where text may hide as well. The
// view is of the element's own value, valid while the element is unchanged.
std::string_view valueView(DcmElement& element) {
    const DcmEVR vr = element.ident();
    if (vr == EVR_OB || vr == EVR_UN || vr == EVR_OW) {
        Uint8* bytes = nullptr;
        if (element.getUint8Array(bytes).good() && bytes) {
            return {reinterpret_cast<const char*>(bytes), element.getLength()};
        }
        return {};
    }
    if (!element.isaString()) return {};
    char* text = nullptr;
    Uint32 length = 0;
    if (element.getString(text, length).bad() || !text) return {};
    return {text, length};
}

std::string valueText(DcmElement& element) { return std::string(valueView(element)); }

// Whether `needle` (lower case) stands in `text` (lower case) as a whole
// word; dots belong to a word when the needle has one (a UID).
bool holdsWord(const std::string& text, const std::string& needle) {
    const bool dots = needle.find('.') != std::string::npos;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        const bool startsWord =
            at == 0 || !isWordByte(static_cast<unsigned char>(text[at - 1]), dots);
        const std::size_t end = at + needle.size();
        const bool endsWord =
            end == text.size() || !isWordByte(static_cast<unsigned char>(text[end]), dots);
        if (startsWord && endsWord) return true;
    }
    return false;
}

// What the dictionary says of a tag, looked up once per thread: DCMTK's
// dictionary takes a lock and a search for each question.
struct TagInfo {
    DcmEVR meaning = EVR_UNKNOWN;
    std::string keyword;
};

const TagInfo& tagInfo(const DcmTagKey& tag) {
    thread_local std::unordered_map<Uint32, TagInfo> cache;
    const Uint32 key = (Uint32{tag.getGroup()} << 16) | tag.getElement();
    auto it = cache.find(key);
    if (it == cache.end()) {
        DcmTag named(tag);
        it = cache.emplace(key, TagInfo{named.getEVR(), named.getTagName()}).first;
    }
    return it->second;
}

// Whether an attribute says who someone is or where to find them: a
// person's name, a UID, an ID or number, an address, a telephone number, an
// institution, a station or a device. Other text (descriptions, comments,
// reasons, protocol names) is clinical context.
bool namesIdentity(const DcmTagKey& tag, DcmEVR meaning, DcmEVR stored) {
    if (meaning == EVR_PN || stored == EVR_PN || meaning == EVR_UI || stored == EVR_UI) return true;
    const std::string& keyword = tagInfo(tag).keyword;
    for (const char* word :
         {"ID", "Name", "Number", "Address", "Telephone", "Identifier", "Institution", "Station",
          "Department", "Serial", "Country", "Region", "Location", "Email"}) {
        if (keyword.find(word) != std::string::npos) return true;
    }
    return false;
}

// Calls `visit(element, topLevel)` for every element that is not a
// sequence, inside the items of every sequence too, in order, until it
// answers true; answers whether it did.
template <class Visit>
bool anyValue(DcmItem& item, const Visit& visit, bool topLevel = true) {
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (!element) continue;
        if (element->ident() != EVR_SQ) {
            if (visit(*element, topLevel)) return true;
            continue;
        }
        auto* sequence = static_cast<DcmSequenceOfItems*>(element);
        for (unsigned long n = 0; n < sequence->card(); ++n) {
            DcmItem* nested = sequence->getItem(n);
            if (nested && anyValue(*nested, visit, false)) return true;
        }
    }
    return false;
}

}  // namespace

void LeakCheck::allow(const std::string& value) {
    allowed_.insert(lower(trimmed(value)));
    index_.clear();
}

void LeakCheck::note(const std::string& raw, bool isName, std::vector<std::string>& needles) {
    // Each of the values of a multi-valued element.
    std::string_view rest(raw);
    for (;;) {
        const std::size_t cut = rest.find('\\');
        const std::string value = lower(trimmed(rest.substr(0, cut)));
        // Short or merely numeric values would be found by chance in any file.
        const bool numeric = letters(value) == 0;
        if (value.size() >= 3 && (!numeric || value.size() >= 6)) needles.push_back(value);
        if (isName) {
            // Each part of a person name: family, given, middle..., in every
            // representation, also split at blanks.
            std::string part;
            for (char c : value + "^") {
                if (c == '^' || c == '=' || c == ' ' || c == ',') {
                    if (letters(part) >= 3) needles.push_back(part);
                    part.clear();
                } else {
                    part += c;
                }
            }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
}

void LeakCheck::collect(DcmItem& dataset, const BasicProfileTable& table,
                        const std::set<DcmTagKey>& ruleTags) {
    auto treated = [&](const DcmTagKey& tag, bool topLevel) {
        return !table.codesFor(tag).empty() || (topLevel && ruleTags.count(tag));
    };
    std::vector<std::string> context;
    anyValue(dataset, [&](DcmElement& element, bool topLevel) {
        const DcmTagKey tag = element.getTag().getXTag();
        // Private values are removed whole, unsearched: vendors keep their
        // model names and measurements there, which standard attributes
        // rightly repeat. A patient's name or ID there is the source's name
        // or ID, which is searched for anyway.
        if (!treated(tag, topLevel) || tag.isPrivate() || tag == DCM_PixelData) return false;
        // The text an element was stored with may differ from its dictionary
        // VR; the dictionary says what it means.
        const DcmEVR meaning = tagInfo(tag).meaning;
        const DcmEVR stored = element.ident();
        if (!isIdentifyingTextVr(meaning) && !isIdentifyingTextVr(stored)) return false;
        note(valueText(element), meaning == EVR_PN || stored == EVR_PN,
             namesIdentity(tag, meaning, stored) ? needles_ : context);
        return false;
    });
    // Clinical text that the source also holds where nothing removes it
    // ("WHOLE BODY" in a series description and in Body Part Examined) is
    // no trace of the patient: only the rest is searched for.
    if (!context.empty()) {
        std::vector<std::string> kept;
        anyValue(dataset, [&](DcmElement& element, bool topLevel) {
            const DcmTagKey tag = element.getTag().getXTag();
            if (treated(tag, topLevel) || tag.isPrivate() || tag == DCM_PixelData ||
                !element.isaString()) {
                return false;
            }
            std::string text = lower(valueText(element));
            if (!text.empty()) kept.push_back(std::move(text));
            return false;
        });
        for (const std::string& needle : context) {
            if (std::none_of(kept.begin(), kept.end(),
                             [&](const std::string& text) { return holdsWord(text, needle); })) {
                needles_.push_back(needle);
            }
        }
    }
    std::sort(needles_.begin(), needles_.end());
    needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
    index_.clear();
}

bool LeakCheck::contains(std::string_view text) const {
    if (index_.empty()) {
        // The needles still searched for, by their first byte.
        index_.assign(256, {});
        for (const std::string& needle : needles_) {
            if (!allowed_.count(needle))
                index_[static_cast<unsigned char>(needle[0])].push_back(&needle);
        }
    }
    // A needle can only start where a word starts (a dot may continue a
    // word: the exact rule is checked for each needle that matches).
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at > 0 && isWordByte(static_cast<unsigned char>(text[at - 1]), false)) continue;
        for (const std::string* needle : index_[lowerByte(static_cast<unsigned char>(text[at]))]) {
            const std::size_t end = at + needle->size();
            if (end > text.size()) continue;
            bool same = true;
            for (std::size_t i = 1; same && i < needle->size(); ++i) {
                same = lowerByte(static_cast<unsigned char>(text[at + i])) ==
                       static_cast<unsigned char>((*needle)[i]);
            }
            if (!same) continue;
            const bool dots = needle->find('.') != std::string::npos;
            if (dots && at > 0 && text[at - 1] == '.') continue;
            if (end == text.size() || !isWordByte(static_cast<unsigned char>(text[end]), dots))
                return true;
        }
    }
    return false;
}

std::optional<std::string> LeakCheck::findIn(DcmItem& dataset) const {
    std::optional<std::string> hit;
    anyValue(dataset, [&](DcmElement& element, bool) {
        const DcmTagKey tag = element.getTag().getXTag();
        if (tag == DCM_PixelData || !contains(valueView(element))) return false;
        hit = std::string(DcmTag(tag).getTagName()) + " " + tag.toString().c_str();
        return true;
    });
    return hit;
}

std::optional<std::string> LeakCheck::findInFile(const std::string& path) const {
    DcmFileFormat file;
    // Values longer than this stay on disk: the pixel data is not searched.
    if (file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 64 * 1024).bad()) {
        return std::string("(unreadable output)");
    }
    if (auto hit = findIn(*file.getMetaInfo())) return hit;
    return findIn(*file.getDataset());
}
