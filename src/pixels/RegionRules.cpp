/*
 * Reads rules from a CTP script or a deid recipe and answers, for a data set's header, which
 * regions of its frames to blank or keep. load hands the text to parse, formOf picks the reader,
 * and either reader turns conditions into nested function objects that are run on a DcmItem later.
 * Errors in the text travel as RuleError exceptions up to parse, which turns them into a message
 * with the line. match walks the rules in file order and the first that holds decides, so their
 * order in the file matters.
 */
#include "RegionRules.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>

namespace pixels {
namespace {

using Condition = std::function<bool(DcmItem&)>;

// What both readers produce. Boxes known from the text already sit in action;
// blankUltrasoundRegions stays a flag because those boxes differ from file to file, so
// RegionRules::match looks them up in the header it is given.
struct ParsedRule {
    Condition holds;  // empty: always
    RegionAction action;
    bool blankUltrasoundRegions = false;  // deid's "coordinates from:SequenceOfUltrasoundRegions"
};
using ParsedRules = std::vector<std::unique_ptr<ParsedRule>>;

// A line that is no rule: where, and what is wrong with it.
struct RuleError {
    int line;
    std::string what;
};

// Works byte by byte. The cast matters: std::tolower wants the value of an unsigned char, and a
// negative char, as in accented text, would be undefined behaviour.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The carriage return counts as space: load reads files in binary, so lines with Windows endings
// still carry one that trimmed must take off.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// DICOM pads values with spaces (and UIDs with a NUL).
std::string withoutPadding(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// `word` must be given in lower case, since just the line is folded. A line shorter than the word
// fails the first comparison, so line[word.size()] stays within the text. "LABEL x" and a bare
// "label" pass for "label"; "labels" does not.
bool startsWithWord(const std::string& line, const std::string& word) {
    return lower(line.substr(0, word.size())) == word &&
           (line.size() == word.size() || isSpace(line[word.size()]));
}

bool isHex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// "gggg,eeee" as a tag.
std::optional<DcmTagKey> tagOf(const std::string& text) {
    const std::size_t comma = text.find(',');
    // Four characters, a comma and four more: "0008,0070" passes, "8,70" does not. The hex test
    // below also refuses signs, spaces and a second comma, which strtoul would skip or stop at
    // silently, and four hex digits fit a Uint16.
    if (comma != 4 || text.size() != 9) return std::nullopt;
    const std::string group = text.substr(0, 4);
    const std::string element = text.substr(5);
    if (!isHex(group) || !isHex(element)) return std::nullopt;
    return DcmTagKey(static_cast<Uint16>(std::strtoul(group.c_str(), nullptr, 16)),
                     static_cast<Uint16>(std::strtoul(element.c_str(), nullptr, 16)));
}

// A keyword of DCMTK's data dictionary, e.g. "Manufacturer".
std::optional<DcmTagKey> keywordTag(const std::string& name) {
    // Plain letters and digits, a letter first, reach the dictionary. DCMTK's lookup also takes a
    // tag written as numbers, and that spelling belongs to tagOf.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    DcmTag tag;
    if (DcmTag::findTagFromName(name.c_str(), tag).bad()) return std::nullopt;
    return DcmTagKey(tag.getGroup(), tag.getElement());
}

// The element a path names: each step but the last a sequence whose first
// item holds the next.
DcmElement* elementAt(DcmItem& header, const std::vector<DcmTagKey>& path) {
    DcmItem* item = &header;
    for (std::size_t i = 0; i < path.size(); ++i) {
        DcmElement* element = nullptr;
        // OFFalse keeps the search on this level; otherwise an element of the same tag nested in
        // some sequence could answer for the one the path names.
        if (item->findAndGetElement(path[i], element, OFFalse).bad() || !element) return nullptr;
        if (i + 1 == path.size()) return element;
        if (element->ident() != EVR_SQ) return nullptr;
        auto* sequence = static_cast<DcmSequenceOfItems*>(element);
        // An empty sequence has no first item to step into, so the element counts as missing.
        if (sequence->card() == 0) return nullptr;
        item = sequence->getItem(0);
    }
    return nullptr;
}

// An element's values, each as text; none for a sequence.
std::vector<std::string> valuesOf(DcmElement& element) {
    if (element.ident() == EVR_SQ || !element.isLeaf()) return {};
    const unsigned long count = element.getVM();
    // An element that is present but empty yields one empty value, so an expression that accepts
    // empty text finds it. A missing element never gets here and has no values at all.
    if (element.getLength() == 0 || count == 0) return {""};
    std::vector<std::string> values;
    for (unsigned long i = 0; i < count; ++i) {
        OFString value;
        // One unreadable value discards those read before it, so a criterion sees the whole
        // element or nothing of it.
        if (element.getOFString(value, i, OFTrue).bad()) return {};
        values.push_back(withoutPadding(value.c_str()));
    }
    return values;
}

// An element's whole value as text: its values joined by backslashes, the
// empty text when it is missing.
std::string textAt(DcmItem& header, const std::vector<DcmTagKey>& path) {
    // A CTP condition tests an element as a single text: an Image Type of two values reads as
    // ORIGINAL\PRIMARY, and an equals must spell the backslash.
    DcmElement* element = elementAt(header, path);
    if (!element || element->ident() == EVR_SQ || !element->isLeaf()) return {};
    OFString value;
    if (element->getOFStringArray(value, OFTrue).bad()) return {};
    return withoutPadding(value.c_str());
}

// std::regex recurses once for each character it reads: a crafted file's
// long value would overflow a worker's stack. Expressions read this much of
// a value, twice ST's longest and all of the attributes rules key on.
constexpr std::size_t kRegexChars = 2048;

// The pattern must cover the text from end to end: "US" matches the value US but not "US 2". For a
// value longer than kRegexChars the cut is taken as its end.
bool regexMatches(const std::string& value, const std::regex& pattern) {
    const std::size_t length = std::min(value.size(), kRegexChars);
    return std::regex_match(value.begin(), value.begin() + length, pattern);
}

bool regexFinds(const std::string& value, const std::regex& pattern) {
    const std::size_t length = std::min(value.size(), kRegexChars);
    return std::regex_search(value.begin(), value.begin() + length, pattern);
}

// Runs while the rules are read, so a bad expression fails the load instead of surfacing at some
// later data set; `line` is carried for that message.
std::regex regexOf(const std::string& pattern, bool ignoreCase, int line) {
    try {
        auto flags = std::regex::ECMAScript;
        if (ignoreCase) flags |= std::regex::icase;
        return std::regex(pattern, flags);
    } catch (const std::regex_error&) {
        throw RuleError{line, "bad regular expression \"" + pattern + "\""};
    }
}

// The digits and points of a value as a number (CTP's isLessThan).
std::optional<double> numberIn(const std::string& text) {
    // "3.5 mm" gives 3.5. Signs are dropped with the other characters, so "-5" gives 5.
    std::string digits;
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') digits += c;
    if (digits.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(digits.c_str(), &end);
    // strtod stops at a second point: of "1.2.3" it reads 1.2 and leaves ".3", which counts as no
    // number. A lone point fails the same way.
    if (*end != '\0') return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------
// CTP's DicomPixelAnonymizer script: "{ condition }" followed by regions
// "(x,y,w,h)"; any other text is a comment, as are lines starting with '#'.
// Conditions join Attribute.test("value") with '+' (or), '*' (and) and '!'
// (not), in rising precedence, and parentheses.

class CtpScript {
  public:
    // Keeps references to both strings, so they must outlive the script; the conditions it returns
    // hold copies and may outlive it. lineStarts_ gets the offset after each newline, in rising
    // order, which lineOf's binary search needs.
    CtpScript(const std::string& text, const std::string& name) : text_(text), name_(name) {
        for (std::size_t i = 0; i < text_.size(); ++i)
            if (text_[i] == '\n') lineStarts_.push_back(i + 1);
    }

    // Walks the free text between rules. Each branch must move pos_ on or throw, or the loop would
    // not end. Outside '#' lines, parentheses and braces have their meaning even within prose, so
    // a remark such as (see below) is refused as a malformed region.
    ParsedRules parse() {
        ParsedRules rules;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '#' && atLineStart(pos_)) {
                skipLine();
            } else if (c == '{') {
                const int line = lineOf(pos_);
                // Checked before parsing, so that a condition left open is reported at its own '{'
                // and not at whatever the parser trips over further down.
                if (!closes(pos_)) throw RuleError{line, "the condition has no closing }"};
                ++pos_;
                auto rule = std::make_unique<ParsedRule>();
                // signature returns with pos_ just after the '}', because next has already
                // consumed the token that ended the condition.
                rule->holds = signature(line);
                rule->action.name = name_ + ", line " + std::to_string(line);
                rules.push_back(std::move(rule));
            } else if (c == '(') {
                const int line = lineOf(pos_);
                const Box box = region();
                // A region belongs to the nearest condition before it, and several may follow one
                // another.
                if (rules.empty()) throw RuleError{line, "a region must follow a condition"};
                rules.back()->action.blank.push_back(box);
            } else if (c == ')') {
                throw RuleError{lineOf(pos_), "unbalanced parentheses"};
            } else if (c == '}') {
                throw RuleError{lineOf(pos_), "a } without its {"};
            } else {
                ++pos_;
            }
        }
        return rules;
    }

  private:
    // `other` is set just before next throws, so the parsing methods never have to handle it.
    enum class Kind { end, closeBrace, open, close, orOp, andOp, notOp, test, other };
    struct Token {
        Kind kind;
        int line;
        Condition condition;  // of a test
    };

    // Counts the line starts at or before `at`, plus one for the first line, which has no entry.
    // For a text of "a", a newline and "b", lineStarts_ is {2}: offset 0 gives 1, offset 2 gives 1
    // + 1 = 2.
    int lineOf(std::size_t at) const {
        return 1 + static_cast<int>(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), at) -
                                    lineStarts_.begin());
    }
    // Spaces and tabs before `at` are passed over, so an indented '#' opens a comment while one
    // behind other text does not.
    bool atLineStart(std::size_t at) const {
        while (at > 0 && (text_[at - 1] == ' ' || text_[at - 1] == '\t')) --at;
        return at == 0 || text_[at - 1] == '\n';
    }
    // Whether the '{' at `at` has its '}', outside the quoted values.
    bool closes(std::size_t at) const {
        bool quoted = false;
        for (std::size_t i = at + 1; i < text_.size(); ++i) {
            // A '}' inside a quoted value, as in matches("[0-9]{4}"), must not end the condition.
            // Each quote flips the state, as quotes cannot be escaped.
            if (text_[i] == '"') quoted = !quoted;
            if (!quoted && text_[i] == '}') return true;
        }
        return false;
    }
    void skipLine() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    }
    // Passes over space and comments in any mix, going round again because either may follow the
    // other. A "//" inside a quoted value is not seen here, as test() reads the value itself.
    void skipBlanks() {
        for (;;) {
            while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
            if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '/')
                skipLine();
            else if (pos_ < text_.size() && text_[pos_] == '#' && atLineStart(pos_))
                skipLine();
            else
                return;
        }
    }
    // Stays on the line, unlike skipBlanks: one Attribute.test("value") must be written on a
    // single line, while the operators between tests may stand on lines of their own.
    void skipSpaces() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }

    // "(x,y,w,h)".
    Box region() {
        const int line = lineOf(pos_);
        const std::size_t close = text_.find(')', pos_);
        if (close == std::string::npos) throw RuleError{line, "a region must be (x,y,w,h)"};
        const std::string inside = text_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        std::vector<int> numbers;
        std::size_t start = 0;
        for (;;) {
            // Behind the last comma find gives npos; comma - start is then a huge count, and
            // substr stops at the end of the text. At most nine digits pass below, so 999999999 is
            // the largest number and atoi cannot overflow an int.
            const std::size_t comma = inside.find(',', start);
            const std::string part = trimmed(inside.substr(start, comma - start));
            if (part.empty() || part.size() > 9 ||
                !std::all_of(part.begin(), part.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
                throw RuleError{line, "a region must be (x,y,w,h)"};
            numbers.push_back(std::atoi(part.c_str()));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (numbers.size() != 4) throw RuleError{line, "a region must be (x,y,w,h)"};
        return Box{numbers[0], numbers[1], numbers[2], numbers[3]};
    }

    // The condition after a '{', up to its '}'.
    Condition signature(int openLine) {
        // Remembered for single(), which may run out of text deep inside nested parentheses and
        // must still name the line of the '{'.
        openLine_ = openLine;
        // The parser works one token ahead: token_ is the one not yet used, and anyOf, allOf and
        // single each return with token_ on the first token after their part.
        next();
        if (token_.kind == Kind::closeBrace) throw RuleError{token_.line, "an empty condition"};
        Condition condition = anyOf();
        switch (token_.kind) {
            case Kind::closeBrace:
                return condition;
            case Kind::close:
                throw RuleError{token_.line, "unbalanced parentheses"};
            case Kind::end:
                throw RuleError{openLine, "the condition has no closing }"};
            default:
                throw RuleError{token_.line, "conditions must be joined by + or *"};
        }
    }

    // Each operand is a whole allOf, which is what makes * bind tighter: a + b * c reads a, then b
    // * c as one operand, giving a || (b && c).
    Condition anyOf() {
        Condition left = allOf();
        while (token_.kind == Kind::orOp) {
            next();
            Condition right = allOf();
            // The old left is copied into the new function before the assignment replaces it, so
            // the chain grows from the inside out.
            left = [left, right](DcmItem& h) { return left(h) || right(h); };
        }
        return left;
    }
    Condition allOf() {
        Condition left = single();
        while (token_.kind == Kind::andOp) {
            next();
            Condition right = single();
            left = [left, right](DcmItem& h) { return left(h) && right(h); };
        }
        return left;
    }
    Condition single() {
        // Each ( and ! is a call deeper.
        struct Depth {
            int& depth;
            explicit Depth(int& d) : depth(++d) {}
            ~Depth() { --depth; }
        } depth(depth_);
        // Bounds the recursion before the stack does. The test itself counts as a level: 255 '!'
        // and a test make 256 and pass, one more '!' is refused.
        if (depth_ > kDeepest) throw RuleError{token_.line, "the condition nests too deeply"};
        switch (token_.kind) {
            case Kind::notOp: {
                next();
                // single and not anyOf, so that '!' takes just what directly follows it: !a * b is
                // (!a) && b.
                Condition inner = single();
                return [inner](DcmItem& h) { return !inner(h); };
            }
            case Kind::open: {
                const int line = token_.line;
                next();
                Condition inner = anyOf();
                if (token_.kind != Kind::close) {
                    if (token_.kind == Kind::end)
                        throw RuleError{openLine_, "the condition has no closing }"};
                    // When the '}' comes too early, the culprit is the '(' that was never closed,
                    // so its line is reported; otherwise it is the line of the token found in
                    // place of the ')'.
                    throw RuleError{token_.kind == Kind::closeBrace ? line : token_.line,
                                    "unbalanced parentheses"};
                }
                next();
                return inner;
            }
            case Kind::test: {
                // Taken out before next(), which overwrites token_ along with the condition in it.
                Condition test = std::move(token_.condition);
                next();
                return test;
            }
            case Kind::end:
                throw RuleError{openLine_, "the condition has no closing }"};
            case Kind::close:
                throw RuleError{token_.line, "unbalanced parentheses"};
            default:
                throw RuleError{token_.line, "a condition is missing"};
        }
    }

    void next() {
        skipBlanks();
        // Starts as the end token, so running out of text needs no further step. The line is taken
        // after skipBlanks and thus belongs to the token, not to the space before it.
        token_ = Token{Kind::end, lineOf(pos_), {}};
        if (pos_ >= text_.size()) return;
        const char c = text_[pos_];
        const auto simple = [&](Kind kind) {
            ++pos_;
            token_.kind = kind;
        };
        switch (c) {
            case '}':
                return simple(Kind::closeBrace);
            case '(':
                return simple(Kind::open);
            case ')':
                return simple(Kind::close);
            case '+':
                return simple(Kind::orOp);
            case '*':
                return simple(Kind::andOp);
            case '!':
                return simple(Kind::notOp);
            default:
                break;
        }
        // A test is read whole, as one token, so its own parentheses never mix with those that
        // group conditions.
        if (c == '[' || std::isalpha(static_cast<unsigned char>(c))) {
            token_.kind = Kind::test;
            token_.condition = test();
            return;
        }
        token_.kind = Kind::other;
        throw RuleError{token_.line, std::string("unexpected \"") + c + "\" in the condition"};
    }

    // Attribute.test("value"), true. or false.; the attribute a keyword or
    // [gggg,eeee], and in a sequence's first item after "::".
    Condition test() {
        const int line = lineOf(pos_);
        const std::string shape = "a condition must be Attribute.test(\"value\")";
        std::vector<DcmTagKey> path;
        std::string written;
        for (;;) {
            std::string step;
            if (text_[pos_] == '[') {
                const std::size_t close = text_.find(']', pos_);
                if (close == std::string::npos) throw RuleError{line, shape};
                step = text_.substr(pos_, close + 1 - pos_);
                pos_ = close + 1;
                const auto tag = tagOf(step.substr(1, step.size() - 2));
                if (!tag) throw RuleError{line, "unknown attribute \"" + step + "\""};
                path.push_back(*tag);
            } else {
                while (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_])))
                    step += text_[pos_++];
                if (step.empty()) throw RuleError{line, shape};
                // Accepted as the first step and with its point; "true" without the point goes on
                // to the dictionary as a keyword.
                if (path.empty() && (step == "true" || step == "false") &&
                    text_.compare(pos_, 1, ".") == 0) {
                    ++pos_;
                    const bool value = step == "true";
                    return [value](DcmItem&) { return value; };
                }
                const auto tag = keywordTag(step);
                if (!tag) throw RuleError{line, "unknown attribute \"" + step + "\""};
                path.push_back(*tag);
            }
            // compare may be called with pos_ at the very end of the text, where it sees an empty
            // piece and reports a difference; one further it would throw std::out_of_range, which
            // parse does not catch. pos_ must therefore never pass text_.size().
            if (text_.compare(pos_, 2, "::") != 0) break;
            pos_ += 2;
            if (pos_ >= text_.size()) throw RuleError{line, shape};
        }
        skipSpaces();
        if (text_.compare(pos_, 1, ".") != 0) throw RuleError{line, shape};
        ++pos_;
        skipSpaces();
        std::string method;
        while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_])))
            method += text_[pos_++];
        skipSpaces();
        if (method.empty() || text_.compare(pos_, 1, "(") != 0) throw RuleError{line, shape};
        ++pos_;
        skipSpaces();
        if (text_.compare(pos_, 1, "\"") != 0)
            throw RuleError{line, "a value must be in double quotes"};
        // The value ends at the next quote, which must come before the end of the line. There is
        // no escape, so a value cannot contain a quote, and backslashes reach regular expressions
        // as written.
        const std::size_t close = text_.find_first_of("\"\n", pos_ + 1);
        if (close == std::string::npos || text_[close] != '"')
            throw RuleError{line, "a value must be in double quotes"};
        const std::string value = text_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        skipSpaces();
        if (text_.compare(pos_, 1, ")") != 0) throw RuleError{line, "unbalanced parentheses"};
        ++pos_;
        return comparison(path, method, value, line);
    }

    // Picks the test by its name, in exact case, and binds it to the path. textAt gives the empty
    // text for a missing element, so Manufacturer.equals("X") is false for it, and with a '!' in
    // front true.
    static Condition comparison(const std::vector<DcmTagKey>& path, const std::string& method,
                                const std::string& value, int line) {
        using Compare = std::function<bool(const std::string&)>;
        const std::string folded = lower(value);
        Compare compare;
        if (method == "equals") {
            compare = [value](const std::string& v) { return v == value; };
        } else if (method == "equalsIgnoreCase") {
            compare = [folded](const std::string& v) { return lower(v) == folded; };
        } else if (method == "contains") {
            compare = [value](const std::string& v) { return v.find(value) != std::string::npos; };
        } else if (method == "containsIgnoreCase") {
            compare = [folded](const std::string& v) {
                return lower(v).find(folded) != std::string::npos;
            };
        } else if (method == "startsWith") {
            // rfind from position 0 can match at the start alone, so the rest of the value is not
            // searched.
            compare = [value](const std::string& v) { return v.rfind(value, 0) == 0; };
        } else if (method == "startsWithIgnoreCase") {
            compare = [folded](const std::string& v) { return lower(v).rfind(folded, 0) == 0; };
        } else if (method == "endsWith" || method == "endsWithIgnoreCase") {
            const bool fold = method == "endsWithIgnoreCase";
            const std::string end = fold ? folded : value;
            compare = [end, fold](const std::string& v) {
                const std::string text = fold ? lower(v) : v;
                // The length is compared first: for a value shorter than the ending the
                // subtraction would wrap.
                return text.size() >= end.size() &&
                       text.compare(text.size() - end.size(), end.size(), end) == 0;
            };
        } else if (method == "matches") {
            // The whole value, as Java's String.matches.
            const std::regex pattern = regexOf(value, false, line);
            compare = [pattern](const std::string& v) { return regexMatches(v, pattern); };
        } else if (method == "isLessThan" || method == "isGreaterThan") {
            const bool less = method == "isLessThan";
            const auto limit = numberIn(value);
            compare = [limit, less](const std::string& v) {
                const auto number = numberIn(v);
                // With no number on one of the sides both tests are false, so a '!' before
                // isLessThan also holds for a missing or purely worded value.
                if (!number || !limit) return false;
                return less ? *number < *limit : *number > *limit;
            };
        } else {
            throw RuleError{line, "unknown condition \"" + method + "\""};
        }
        return [path, compare](DcmItem& header) { return compare(textAt(header, path)); };
    }

    const std::string& text_;
    const std::string& name_;
    std::vector<std::size_t> lineStarts_;
    // Offset of the next character not yet read; shared by parse, region, next and test.
    std::size_t pos_ = 0;
    int openLine_ = 0;
    static constexpr int kDeepest = 256;
    int depth_ = 0;
    Token token_{Kind::end, 0, {}};
};

// ---------------------------------------------------------------------------
// pydicom deid's recipe: "%filter NAME" sections of "LABEL" groups, each
// criteria lines and coordinates lines. Other sections are skipped.

const char* const kCriteria[] = {"contains", "notcontains", "equals", "notequals",
                                 "missing",  "present",     "empty"};

// Ignores case, so CONTAINS passes as well. criteriaLine relies on it to tell an operator from a +
// or || within a value.
bool isCriterion(const std::string& word) {
    const std::string folded = lower(word);
    return std::any_of(std::begin(kCriteria), std::end(kCriteria),
                       [&](const char* name) { return folded == name; });
}

// A FIELD: a keyword, or a tag as 0xggggeeee, gggg,eeee or (gggg,eeee).
std::optional<DcmTagKey> fieldTag(const std::string& field) {
    // "0x00080070" becomes "0008,0070" for tagOf, which does the checking. The spellings cannot be
    // confused: keywordTag wants a letter first and takes no comma or parenthesis.
    if (field.size() == 10 && lower(field.substr(0, 2)) == "0x" && isHex(field.substr(2)))
        return tagOf(field.substr(2, 4) + "," + field.substr(6));
    if (field.size() == 11 && field.front() == '(' && field.back() == ')')
        return tagOf(field.substr(1, 9));
    if (const auto tag = tagOf(field)) return tag;
    return keywordTag(field);
}

// Offsets into the text, `end` one past the last character. With offsets, a value of several words
// can be cut out with its inner spaces unchanged.
struct Word {
    std::size_t begin;
    std::size_t end;
};

std::vector<Word> wordsOf(const std::string& text) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > begin) words.push_back({begin, i});
    }
    return words;
}

// One criterion: "contains FIELD REGEX", "equals FIELD VALUE", "missing FIELD"...
Condition criterion(const std::string& text, int line) {
    // `text` must hold at least one word, as words[0] is read without a test; criteriaLine passes
    // pieces that do.
    const std::vector<Word> words = wordsOf(text);
    const std::string action = lower(text.substr(words[0].begin, words[0].end - words[0].begin));
    if (!isCriterion(action)) {
        throw RuleError{line, "unknown condition \"" +
                                  text.substr(words[0].begin, words[0].end - words[0].begin) +
                                  "\""};
    }
    const bool takesValue = action != "missing" && action != "present" && action != "empty";
    if (words.size() < 2 || (takesValue && words.size() < 3))
        throw RuleError{line,
                        action + (takesValue ? " needs a field and a value" : " needs a field")};
    if (!takesValue && words.size() > 2) throw RuleError{line, action + " takes only a field"};
    const std::string field = text.substr(words[1].begin, words[1].end - words[1].begin);
    const auto tag = fieldTag(field);
    if (!tag) throw RuleError{line, "unknown attribute \"" + field + "\""};
    const DcmTagKey key = *tag;

    if (action == "missing" || action == "present") {
        const bool present = action == "present";
        // Present means that the element exists at the top level, even without a value; "empty"
        // below asks about the value.
        return [key, present](DcmItem& h) { return (elementAt(h, {key}) != nullptr) == present; };
    }
    if (action == "empty") {
        return [key](DcmItem& h) {
            DcmElement* element = elementAt(h, {key});
            // A missing element does not count as empty; a recipe that means both must name both.
            if (!element) return false;
            // textAt gives the empty text for a sequence whatever it holds, so a sequence is
            // judged by its number of items.
            if (element->ident() == EVR_SQ)
                return static_cast<DcmSequenceOfItems*>(element)->card() == 0;
            return textAt(h, {key}).empty();
        };
    }
    // Values compare without case and without the spaces around them; the
    // test holds when any one of an element's values passes.
    const std::string value = trimmed(text.substr(words[2].begin));
    // The negated forms run the plain test and turn its result: they hold when no value passes,
    // and so also when the element is missing.
    const bool inverse = action == "notcontains" || action == "notequals";
    std::function<bool(const std::string&)> compare;
    if (action == "contains" || action == "notcontains") {
        const std::regex pattern = regexOf(value, true, line);
        compare = [pattern](const std::string& v) { return regexFinds(v, pattern); };
    } else {
        const std::string folded = lower(value);
        compare = [folded](const std::string& v) { return lower(v) == folded; };
    }
    return [key, compare, inverse](DcmItem& h) {
        bool found = false;
        if (DcmElement* element = elementAt(h, {key}))
            for (const std::string& v : valuesOf(*element))
                if (compare(trimmed(v))) found = true;
        // For the values A and B, "notequals" A finds A, and true != true is false; "notequals" C
        // finds nothing, and false != true is true.
        return found != inverse;
    };
}

// Several criteria on one line, joined by + (and) and || (or), read left to
// right without precedence: the line's value before the next operator.
Condition criteriaLine(const std::string& text, int line) {
    const std::vector<Word> words = wordsOf(text);
    std::vector<std::pair<bool, Condition>> parts;  // joined by and, the condition
    bool joinAnd = true;
    std::size_t start = 0;
    // Runs one past the last word, so that the final piece is closed by the same steps as the
    // others.
    for (std::size_t i = 0; i <= words.size(); ++i) {
        bool split = i == words.size();
        bool nextAnd = true;
        // An operator needs a word before it and the name of a criterion behind it. In "contains
        // SeriesDescription left || right" the word after || is no criterion, so "left || right"
        // stays whole as the expression.
        if (!split && i > 0 && i + 1 < words.size()) {
            const std::string word = text.substr(words[i].begin, words[i].end - words[i].begin);
            const std::string after =
                text.substr(words[i + 1].begin, words[i + 1].end - words[i + 1].begin);
            if ((word == "+" || word == "||") && isCriterion(after)) {
                split = true;
                nextAnd = word == "+";
            }
        }
        if (!split) continue;
        if (i == start) throw RuleError{line, "a criterion is missing"};
        // In "equals Modality US + missing Manufacturer" the + is word 3: words 0 to 2 make the
        // first criterion, start becomes 4, and words 4 and 5 make the second, joined by and.
        const std::size_t begin = words[start].begin;
        const std::size_t end = words[i - 1].end;
        parts.emplace_back(joinAnd, criterion(text.substr(begin, end - begin), line));
        joinAnd = nextAnd;
        start = i + 1;
    }
    return [parts](DcmItem& h) {
        // The first part's flag is not looked at, as nothing stands before it. a || b + c gives (a
        // || b) && c; a CTP script, with its precedence, would group such operators differently.
        bool result = parts[0].second(h);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const bool value = parts[i].second(h);
            result = parts[i].first ? result && value : result || value;
        }
        return result;
    };
}

// One LABEL group while parseDeid collects its lines. finish moves the rule out, so a label can be
// finished once and must be dropped afterwards, as parseDeid's close does.
struct Label {
    std::string name;
    int line = 0;
    std::vector<std::pair<bool, Condition>> lines;  // joined by and, the line's condition
    bool hasCoordinates = false;
    std::unique_ptr<ParsedRule> rule = std::make_unique<ParsedRule>();
};

// Takes four numbers of one to nine digits, so that atoi stays within an int; spaces around them
// are allowed, signs are not. What the four mean is left to coordinates.
std::optional<std::vector<int>> numbersOf(const std::string& text) {
    std::vector<int> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string part = trimmed(text.substr(start, comma - start));
        if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            return std::nullopt;
        numbers.push_back(std::atoi(part.c_str()));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (numbers.size() != 4) return std::nullopt;
    return numbers;
}

// "coordinates", "keepcoordinates", "ctpcoordinates", "ctpkeepcoordinates".
void coordinates(const std::string& word, const std::string& rest, int line, Label& label) {
    // `word` is one of the four names, already in lower case, so a "keep" anywhere and a "ctp" in
    // front are enough to tell them apart.
    const bool keep = word.find("keep") != std::string::npos;
    const bool ctp = word.rfind("ctp", 0) == 0;
    ParsedRule& rule = *label.rule;
    // Set for every form below, since parseDeid makes no rule of a label without it.
    label.hasCoordinates = true;
    const std::string value = trimmed(rest.substr(0, rest.find('#')));
    if (lower(value) == "all") {
        // A US value is at most 65535, so this one box covers a frame of whatever size without the
        // header being known yet.
        if (keep)
            rule.action.keep.push_back(Box{0, 0, 65536, 65536});  // rows and columns are US
        else
            rule.action.blankAll = true;
        return;
    }
    // The ctp words have no from: form; with them the text goes on to numbersOf, which cannot read
    // it, and the line is refused.
    if (!ctp && lower(value.substr(0, 5)) == "from:") {
        const auto tag = fieldTag(trimmed(value.substr(5)));
        if (!tag || *tag != DCM_SequenceOfUltrasoundRegions)
            throw RuleError{line, word + " from: must name SequenceOfUltrasoundRegions"};
        if (keep)
            rule.action.keepUltrasoundRegions = true;
        else
            rule.blankUltrasoundRegions = true;
        return;
    }
    const auto numbers = numbersOf(value);
    if (ctp) {
        if (!numbers) throw RuleError{line, word + " must be x,y,w,h or all"};
        const Box box{(*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]};
        (keep ? rule.action.keep : rule.action.blank).push_back(box);
        return;
    }
    // x1 and y1 are past the box, as the ends of array slices.
    const std::string shape =
        word + " must be x0,y0,x1,y1, all or from:SequenceOfUltrasoundRegions";
    if (!numbers || (*numbers)[2] < (*numbers)[0] || (*numbers)[3] < (*numbers)[1])
        throw RuleError{line, shape};
    // "10,20,110,70" becomes x 10, y 20, width 110 - 10 = 100 and height 70 - 20 = 50, while a ctp
    // line with the same numbers gives a box 110 wide and 70 high. Equal ends pass and make an
    // empty box.
    const Box box{(*numbers)[0], (*numbers)[1], (*numbers)[2] - (*numbers)[0],
                  (*numbers)[3] - (*numbers)[1]};
    (keep ? rule.action.keep : rule.action.blank).push_back(box);
}

// A label's rule: its lines read left to right, a line without an operator
// joined by and; a label of coordinates alone always holds.
std::unique_ptr<ParsedRule> finish(Label& label, const std::string& name) {
    label.rule->action.name =
        label.name.empty() ? name + ", line " + std::to_string(label.line) : label.name;
    // Without criteria `holds` stays empty, which match takes as a rule that holds for any header.
    if (!label.lines.empty()) {
        auto lines = std::move(label.lines);
        label.rule->holds = [lines](DcmItem& h) {
            // The lines "a", "|| b" and "c" give (a || b) && c; the first line's own flag has no
            // effect.
            bool result = lines[0].second(h);
            for (std::size_t i = 1; i < lines.size(); ++i) {
                const bool value = lines[i].second(h);
                result = lines[i].first ? result && value : result || value;
            }
            return result;
        };
    }
    return std::move(label.rule);
}

// Goes line by line with two pieces of state, the current section and the label being filled. A
// label ends at the next LABEL, the next section heading or the end of the text, and is turned
// into a rule at that moment, so rules keep the order of the recipe.
ParsedRules parseDeid(const std::string& text, const std::string& name) {
    static const char* const kSections[] = {"header", "labels", "filter", "values", "fields"};
    ParsedRules rules;
    std::optional<Label> label;
    // The criteria of a label dropped here have been parsed all the same, so an error in them
    // still fails the whole recipe.
    const auto close = [&] {
        // A label without coordinates only flags the image: nothing of it is blanked.
        if (label && label->hasCoordinates) rules.push_back(finish(*label, name));
        label.reset();
    };
    std::string section;
    int number = 0;
    std::size_t start = 0;
    // After the last line start becomes text.size() + 1, which ends the loop. `number` goes up
    // before a line can be skipped, so messages count blank and comment lines too.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line[0] == '#') continue;
        if (startsWithWord(line, "format")) {
            const std::string format = trimmed(line.substr(6));
            if (lower(format) != "dicom")
                throw RuleError{number, "unknown format \"" + format + "\""};
            continue;
        }
        if (line[0] == '%') {
            close();
            const std::string heading = trimmed(line.substr(0, line.find('#')));
            const std::size_t space = heading.find_first_of(" \t");
            // For "%filter greylist" space is 7, and 7 - 1 = 6 characters from offset 1 give
            // "filter". Without a space, npos takes the rest of the heading.
            section = lower(heading.substr(1, space == std::string::npos ? space : space - 1));
            if (std::none_of(std::begin(kSections), std::end(kSections),
                             [&](const char* known) { return section == known; }))
                throw RuleError{number, "unknown section \"" + heading.substr(0, space) + "\""};
            if (section == "filter" && space == std::string::npos)
                throw RuleError{number, "a %filter section needs a name"};
            continue;
        }
        if (section.empty()) throw RuleError{number, "a line outside any section"};
        // Lines of the other known sections are dropped here, so they need not follow the grammar
        // of criteria and labels.
        if (section != "filter") continue;
        if (startsWithWord(line, "label")) {
            close();
            label.emplace();
            const std::string rest = line.substr(5);
            label->name = trimmed(rest.substr(0, rest.find('#')));
            label->line = number;
            continue;
        }
        if (!label) throw RuleError{number, "a criterion must follow a LABEL"};
        const std::size_t space = line.find_first_of(" \t");
        const std::string word = lower(line.substr(0, space));
        const std::string rest = space == std::string::npos ? "" : line.substr(space);
        if (word == "coordinates" || word == "keepcoordinates" || word == "ctpcoordinates" ||
            word == "ctpkeepcoordinates") {
            coordinates(word, rest, number, *label);
            continue;
        }
        // "+ criterion" or "|| criterion"; a leading one on the first line is dropped.
        bool joinAnd = true;
        // Unlike labels, headings and coordinates, a criteria line is not cut at a '#': the
        // character stays part of the value or expression.
        std::string criteria = line;
        if (criteria.rfind("||", 0) == 0) {
            joinAnd = false;
            criteria = trimmed(criteria.substr(2));
        } else if (criteria[0] == '+') {
            criteria = trimmed(criteria.substr(1));
        }
        if (criteria.empty()) throw RuleError{number, "a criterion is missing"};
        label->lines.emplace_back(joinAnd, criteriaLine(criteria, number));
    }
    // The last label has no LABEL or heading behind it that would close it.
    close();
    return rules;
}

enum class Form { none, ctp, deid };

// A recipe has %filter sections; a script has conditions in braces; a file
// with neither but a LABEL line is a recipe, to be told what it lacks.
Form formOf(const std::string& text) {
    bool labels = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Decides at once, before braces are looked for, because a recipe's expressions may
        // contain them, as in [0-9]{4}. Without a %filter line a brace anywhere makes the text a
        // script, even if it has LABEL lines.
        if (lower(line.substr(0, 7)) == "%filter") return Form::deid;
        if (startsWithWord(line, "label")) labels = true;
    }
    if (text.find('{') != std::string::npos) return Form::ctp;
    return labels ? Form::deid : Form::none;
}

}  // namespace

struct RegionRules::Rule : ParsedRule {};

RegionRules::RegionRules() = default;
// Defaulted here, below the definition of Rule: destroying the rules that rules_ owns, as the
// destructor and the move assignment do, needs the complete type.
RegionRules::~RegionRules() = default;
RegionRules::RegionRules(RegionRules&&) noexcept = default;
RegionRules& RegionRules::operator=(RegionRules&&) noexcept = default;

// `error` is written on failure alone. The path serves as the source's name, both in messages and
// in the names given to rules without a label.
std::optional<RegionRules> RegionRules::load(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = path + ": the file cannot be read (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    // Kept before fclose, which may set errno itself.
    const int cause = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (cause != 0) {
        error = path + ": the file cannot be read (" + std::strerror(cause) + ")";
        return std::nullopt;
    }
    return parse(text, path, error);
}

std::optional<RegionRules> RegionRules::parse(const std::string& source, const std::string& name,
                                              std::string& error) {
    std::string text = source;
    // trimmed does not take off a UTF-8 byte order mark, so a %filter on the first line would go
    // unrecognised behind one. The copy also has to live as long as the CtpScript below, which
    // refers to it.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    ParsedRules parsed;
    try {
        const Form form = formOf(text);
        if (form == Form::deid)
            parsed = parseDeid(text, name);
        else if (form == Form::ctp)
            parsed = CtpScript(text, name).parse();
    } catch (const RuleError& e) {
        error = name + ", line " + std::to_string(e.line) + ": " + e.what;
        return std::nullopt;
    }
    RegionRules rules;
    // Moves each parsed rule into the class's own type. The conditions hold what they need, so
    // they do not depend on `text` or `name` after the return.
    for (auto& rule : parsed)
        rules.rules_.push_back(std::make_unique<Rule>(Rule{std::move(*rule)}));
    // Reached by text of neither form, by a script whose braces all stand in comment lines and by
    // a recipe whose labels have no coordinates.
    if (rules.rules_.empty()) {
        error = name + ": no rule";
        return std::nullopt;
    }
    return rules;
}

// False for what parse returns, since it refuses a text without rules; true for a default-made
// object.
bool RegionRules::empty() const { return rules_.empty(); }

std::optional<RegionAction> RegionRules::match(DcmItem& header) const {
    for (const auto& rule : rules_) {
        // An empty std::function must not be called, as it would throw std::bad_function_call;
        // here it stands for a rule without conditions.
        if (rule->holds && !rule->holds(header)) continue;
        // A copy, so that regions added for this header do not pile up in the stored rule and
        // reach the next data set.
        RegionAction action = rule->action;
        if (rule->blankUltrasoundRegions)
            for (const Box& box : ultrasoundRegions(header)) action.blank.push_back(box);
        return action;
    }
    // No rule holds, which is not the same as an action with nothing to blank: a CTP condition may
    // be followed by no region at all.
    return std::nullopt;
}

std::vector<Box> ultrasoundRegions(DcmItem& header) {
    std::vector<Box> boxes;
    DcmSequenceOfItems* regions = nullptr;
    if (header.findAndGetSequence(DCM_SequenceOfUltrasoundRegions, regions).bad() || !regions)
        return boxes;
    for (unsigned long i = 0; i < regions->card(); ++i) {
        DcmItem* item = regions->getItem(i);
        long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // An item that lacks one of its four limits is left out; the other items still count.
        if (!item || item->findAndGetLongInt(DCM_RegionLocationMinX0, x0).bad() ||
            item->findAndGetLongInt(DCM_RegionLocationMinY0, y0).bad() ||
            item->findAndGetLongInt(DCM_RegionLocationMaxX1, x1).bad() ||
            item->findAndGetLongInt(DCM_RegionLocationMaxY1, y1).bad())
            continue;
        // The maxima are the region's last column and row.
        if (x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 || x1 >= INT_MAX || y1 >= INT_MAX) continue;
        // Limits of 100 to 739 and 50 to 529 give Box{100, 50, 640, 480}, as 739 - 100 + 1 = 640.
        // The test above keeps the maxima below INT_MAX, so that even from 0 the size, maximum +
        // 1, fits an int. Boxes are not clipped to the frame here.
        boxes.push_back(Box{static_cast<int>(x0), static_cast<int>(y0),
                            static_cast<int>(x1 - x0 + 1), static_cast<int>(y1 - y0 + 1)});
    }
    return boxes;
}

}  // namespace pixels
