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

#include "BasicProfile.h"
#include "TagDictionary.h"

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

// Calls `visit(element, topLevel)` for every element that is not a
// sequence, inside the items of every sequence too, in order, until it
// answers true; answers whether it did. The elements and items are taken
// one after the other through their containers' cursors: finding one by its
// position walks DCMTK's list from its start, each time.
template <class Visit>
bool anyValue(DcmItem& item, const Visit& visit, bool topLevel = true) {
    for (DcmObject* object = item.nextInContainer(nullptr); object;
         object = item.nextInContainer(object)) {
        auto* element = static_cast<DcmElement*>(object);
        if (element->ident() != EVR_SQ) {
            if (visit(*element, topLevel)) return true;
            continue;
        }
        auto* sequence = static_cast<DcmSequenceOfItems*>(element);
        for (DcmObject* nested = sequence->nextInContainer(nullptr); nested;
             nested = sequence->nextInContainer(nested)) {
            if (anyValue(*static_cast<DcmItem*>(nested), visit, false)) return true;
        }
    }
    return false;
}

}  // namespace

// Finds needles in a text as whole words, all of them in one pass over the
// text (an Aho-Corasick automaton): the time is that of the text and of the
// needles, never of the one times the other. A needle stands in a text as a
// whole word where the text holds it (ASCII letters in either case) with no
// word byte right before or after it; a dot belongs to a word when the
// needle has one (a UID).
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
                if (k + 1 < needle.size() && !isWordByte(byte, false)) {
                    if (byte != '.') node = childOrNew(node, DottedStart);
                    node = childOrNew(node, Start);
                }
            }
            nodes_[static_cast<std::size_t>(node)].needle = static_cast<int>(i);
            nodes_[static_cast<std::size_t>(node)].dotted = dotted;
        }
        linkSuffixes();
    }

    bool empty() const { return nodes_.size() == 1; }

    // Whether any needle stands in `text`; `lowerText`: ASCII letters of the
    // text are taken in lower case.
    bool findsAny(std::string_view text, bool lowerText) const {
        return scan(text, lowerText, [&](int node, bool dottedToo) {
            return nearest_[0][static_cast<std::size_t>(node)] >= 0 ||
                   (dottedToo && nearest_[1][static_cast<std::size_t>(node)] >= 0);
        });
    }

    // Sets found[i] for each needle i that stands in `text`. A needle once
    // found is left out of later searches, so that each is reported once.
    void findEach(std::string_view text, bool lowerText, std::vector<bool>& found) {
        scan(text, lowerText, [&](int node, bool dottedToo) {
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
    // `atEnd(node, dottedToo)` (dottedToo: a needle with dots may end there
    // as well), until it answers true.
    template <class AtEnd>
    bool scan(std::string_view text, bool lowerText, const AtEnd& atEnd) const {
        int node = next(next(0, DottedStart), Start);
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            node = next(node, lowerText ? lowerByte(byte) : byte);
            if (i + 1 == text.size()) return atEnd(node, true);
            const auto after = static_cast<unsigned char>(text[i + 1]);
            if (!isWordByte(after, false) && atEnd(node, after != '.')) return true;
            if (!isWordByte(byte, false)) {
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

void LeakCheck::allow(const std::string& value) {
    allowed_.insert(lower(trimmed(value)));
    search_.reset();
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
        return table.codesFor(tag).has_value() || (topLevel && ruleTags.count(tag));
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
        const DcmEVR meaning = dictionaryTag(tag).getEVR();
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
        std::sort(context.begin(), context.end());
        context.erase(std::unique(context.begin(), context.end()), context.end());
        std::vector<const std::string*> searched;
        for (const std::string& needle : context) searched.push_back(&needle);
        Search search(searched);
        std::vector<bool> kept(context.size(), false);
        anyValue(dataset, [&](DcmElement& element, bool topLevel) {
            const DcmTagKey tag = element.getTag().getXTag();
            if (treated(tag, topLevel) || tag.isPrivate() || tag == DCM_PixelData ||
                !element.isaString()) {
                return false;
            }
            const std::string text = lower(valueText(element));
            if (!text.empty()) search.findEach(text, false, kept);
            return false;
        });
        for (std::size_t i = 0; i < context.size(); ++i) {
            if (!kept[i]) needles_.push_back(std::move(context[i]));
        }
    }
    std::sort(needles_.begin(), needles_.end());
    needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
    search_.reset();
}

bool LeakCheck::contains(std::string_view text) const {
    if (!search_) {
        // The needles still searched for.
        std::vector<const std::string*> searched;
        for (const std::string& needle : needles_) {
            if (!allowed_.count(needle)) searched.push_back(&needle);
        }
        search_ = std::make_shared<const Search>(searched);
    }
    return !search_->empty() && search_->findsAny(text, true);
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
