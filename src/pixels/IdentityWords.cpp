#include "IdentityWords.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace pixels {

namespace {

// Keeps the pieces of a form apart where a reading must show them apart.
constexpr char PieceMark = '\x01';

constexpr int Forbidden = 1 << 20;
// The cost of an edit to a digit, counted apart from the edits to letters:
// below Forbidden, above any letters' budget.
constexpr int DigitEdit = 1 << 10;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character that belongs to a word: a letter or digit, any character
// outside ASCII, and the strokes the recogniser reads for a 1 or an l.
bool inWord(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return isDigit(c) || (c >= 'a' && c <= 'z') || byte >= 0x80 || c == '|' || c == '!';
}

// The base letters of U+00C0..U+00FF in lower case: '*' stands for two
// letters ("ae", "th", "ss"), '#' for a character that is no letter.
constexpr std::string_view Latin1Letters =
    "aaaaaa*ceeeeiiiidnooooo#ouuuuy**aaaaaa*ceeeeiiiidnooooo#ouuuuy*y";

std::string latin1Base(unsigned code) {
    const char letter = Latin1Letters[code - 0xC0];
    if (letter == '#') return " ";
    if (letter != '*') return std::string(1, letter);
    if (code == 0xC6 || code == 0xE6) return "ae";
    return code == 0xDF ? "ss" : "th";
}

// A value as it is compared: ASCII in lower case, Latin letters with
// accents as their base letters, in UTF-8 or ISO 8859-1 alike (the
// recogniser's English model reads "MÜLLER" as "MULLER" at best).
std::string fold(std::string_view value) {
    std::string folded;
    folded.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x80) {
            folded += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A'))
                                                 : static_cast<char>(byte);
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
        if (length == 0) {
            // ISO 8859-1: a letter or a sign.
            folded += byte >= 0xC0 ? latin1Base(byte) : " ";
            ++i;
            continue;
        }
        unsigned code = byte & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3Fu);
        }
        // Signs and the recogniser's quotes and dashes ("‘Apr", "—") part
        // words, as ASCII punctuation does.
        if (code < 0xC0 || (code >= 0x2000 && code <= 0x206F) ||
            (code >= 0x3000 && code <= 0x303F)) {
            folded += ' ';
        } else if (code <= 0xFF) {
            folded += latin1Base(code);
        } else {
            folded.append(value.substr(i, length));
        }
        i += length;
    }
    return folded;
}

// The pieces of folded text: its runs of word characters.
std::vector<std::string> piecesOf(std::string_view folded) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : folded) {
        if (inWord(c)) {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// The characters the recogniser mistakes for one another, read as one:
// O and 0; I, l, 1 and the strokes | and !; S and 5; B and 8; Z and 2; G
// and 6. D is left out of the round ones: folded to lower case, every d
// would read as an o.
char confusionClass(char c) {
    switch (c) {
        case 'o':
            return '0';
        case 'i':
        case 'l':
        case '|':
        case '!':
            return '1';
        case 's':
            return '5';
        case 'b':
            return '8';
        case 'z':
            return '2';
        case 'g':
            return '6';
        default:
            return c;
    }
}

// Whether `r` is how the recogniser reads the term's `t` when `t` is a zero
// drawn slashed or dotted, as the monospaced fonts of many consoles draw
// it: as a 6, 8, 9 or 4 (never the other way round).
bool zeroMarked(char t, char r) {
    return t == '0' && (r == '6' || r == '8' || r == '9' || r == '4');
}

// The edits a reading of `length` characters may differ by: none in a short
// word, where one edit makes another word ("MARY", "MAR", "MAHY" read in the
// texture of bone), more in a long one.
int budgetFor(std::size_t length) { return length <= 4 ? 0 : length <= 7 ? 1 : 2; }

// The digits a term of `digits` digits may be misread in: none in a short
// number, where one digit makes another value met in images ("120 kV",
// "2014 Mar 03"), one in a long number or a date with its year. In a frame
// of this patient a long number one digit from the ID is the ID misread
// far more often than anything else.
int digitBudgetFor(std::size_t digits) { return digits >= 8 ? 1 : 0; }

// The marks that keep a term's pieces apart: no edit may touch them.
bool fixed(char c) { return c == PieceMark; }

// The cost of reading one character for another: a digit's is counted
// apart.
int editCost(char c) { return fixed(c) ? Forbidden : isDigit(c) ? DigitEdit : 1; }

// The cost of a character of the term not read, or read where the term has
// none: no digit may be (run together, 1/12/2014 and 11/2/2014 would read
// alike), and a stroke is free: the recogniser's reading of a 1 or of a
// slash ("04|21|1968").
int dropped(char t) { return fixed(t) || isDigit(t) ? Forbidden : 1; }
int added(char r) { return r == '|' ? 0 : dropped(r); }

// Whether edits counted by `distances` are within a term's budgets.
bool withinBudget(int edits, int budget, int digitBudget) {
    return edits < Forbidden && edits % DigitEdit <= budget && edits / DigitEdit <= digitBudget;
}

// The edit distance between a term and each prefix of `read`: the last row
// of the table, capped at Forbidden, edits to digits counted in units of
// DigitEdit. Characters of one confusion class are equal; a fixed character
// may not be edited.
std::vector<int> distances(std::string_view term, std::string_view read, int budget,
                           int digitBudget = 0) {
    const int most = budget + digitBudget * DigitEdit;
    std::vector<int> row(read.size() + 1);
    std::vector<int> next(read.size() + 1);
    row[0] = 0;
    for (std::size_t j = 1; j <= read.size(); ++j) {
        row[j] = std::min(Forbidden, row[j - 1] + added(read[j - 1]));
    }
    for (std::size_t i = 1; i <= term.size(); ++i) {
        const char t = term[i - 1];
        const int drop = dropped(t);
        next[0] = std::min(Forbidden, row[0] + drop);
        int least = next[0];
        for (std::size_t j = 1; j <= read.size(); ++j) {
            const char r = read[j - 1];
            int change = 0;
            if (t == PieceMark && r == '|') {
                change = 0;
            } else if (confusionClass(t) != confusionClass(r) && !zeroMarked(t, r)) {
                change = std::max(editCost(t), editCost(r));
            }
            next[j] =
                std::min({Forbidden, row[j - 1] + change, row[j] + drop, next[j - 1] + added(r)});
            least = std::min(least, next[j]);
        }
        std::swap(row, next);
        if (least > most) {
            std::fill(row.begin(), row.end(), Forbidden);
            break;
        }
    }
    return row;
}

// Whether `term` stands inside the longer piece `read`, within the budget;
// a term that starts or ends with a digit not beside another digit ("2 Mar
// 2014" is not in "12 Mar 2014").
bool standsInside(std::string_view term, std::string_view read, int budget) {
    if (term.empty()) return false;
    const bool digitFirst = isDigit(term.front());
    const bool digitLast = isDigit(term.back());
    for (std::size_t first = 0; first < read.size(); ++first) {
        if (digitFirst && first > 0 && isDigit(read[first - 1])) continue;
        const std::vector<int> row = distances(term, read.substr(first), budget);
        for (std::size_t length = 1; length < row.size(); ++length) {
            const std::size_t end = first + length;
            if (row[length] > budget) continue;
            if (digitLast && end < read.size() && isDigit(read[end])) continue;
            return true;
        }
    }
    return false;
}

// An ID of this many digits or more, or a date with its year, may be read
// cut at an edge; of its digits at least MinCutDigits and two thirds must
// be read. Cut, 12/01/1949 reads as 2/01/1949: a date of the same year that
// shares all but the first digit or two is taken for the patient's.
constexpr std::size_t MinCutTerm = 7;
constexpr std::size_t MinCutDigits = 6;

// Whether `read` is the number `term` with its first or last digits cut
// off: where text crosses the edge of the anatomy the glyphs over air are
// lost and the one at the edge is read as a sign or a letter ("J%401710"
// for 758401710, "2/24/1936" for 02/24/1936), and a glyph misread as
// letters ("7FH1056964" for 781056964) cuts a number in two. Some run of
// digits in the reading must be exactly the term's first or last digits,
// but for the confusions.
bool cutReading(std::string_view term, std::string_view read) {
    std::string digits;
    for (const char c : read) digits += confusionClass(c);
    auto matches = [&](std::string_view core) {
        if (core.size() >= term.size() || core.size() < MinCutDigits ||
            core.size() * 3 < term.size() * 2)
            return false;
        auto sameAt = [&](std::size_t from) {
            for (std::size_t i = 0; i < core.size(); ++i) {
                const char t = term[from + i];
                if (confusionClass(t) != core[i] && !zeroMarked(t, core[i])) return false;
            }
            return true;
        };
        return sameAt(0) || sameAt(term.size() - core.size());
    };
    for (std::size_t first = 0; first < digits.size();) {
        if (!isDigit(digits[first])) {
            ++first;
            continue;
        }
        std::size_t end = first;
        while (end < digits.size() && isDigit(digits[end])) ++end;
        if (matches(std::string_view(digits).substr(first, end - first))) return true;
        first = end;
    }
    return false;
}

// A reading without the letters and signs at either end that no digit is
// mistaken for: the glyph at the edge of the anatomy, read as "P" or "J%"
// beside a number ("PO2/24/1936"). For terms that begin and end with a
// digit.
std::string_view withoutEdgeSigns(std::string_view read) {
    auto digitLike = [](char c) { return isDigit(confusionClass(c)); };
    while (!read.empty() && !digitLike(read.front()) && read.front() != PieceMark)
        read.remove_prefix(1);
    while (!read.empty() && !digitLike(read.back()) && read.back() != PieceMark)
        read.remove_suffix(1);
    return read;
}

// The values of a multi-valued attribute, split at backslashes.
std::vector<std::string_view> valuesOf(std::string_view value) {
    std::vector<std::string_view> values;
    std::size_t first = 0;
    for (;;) {
        const std::size_t slash = value.find('\\', first);
        values.push_back(
            value.substr(first, slash == std::string_view::npos ? slash : slash - first));
        if (slash == std::string_view::npos) return values;
        first = slash + 1;
    }
}

// The characters of UTF-8 text (a part "李" is one character of three bytes).
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

void IdentityWords::addTerm(const std::string& form, int group, bool apart, bool needsCompany,
                            bool mayBeCut) {
    const std::vector<std::string> pieces = piecesOf(fold(form));
    if (pieces.empty()) return;
    Term term;
    for (const std::string& piece : pieces) {
        if (apart && !term.text.empty()) term.text += PieceMark;
        term.text += piece;
    }
    // A term with digits may differ only in its letters (a month's name).
    const bool digits = std::any_of(term.text.begin(), term.text.end(), isDigit);
    const auto letters = static_cast<std::size_t>(std::count_if(
        term.text.begin(), term.text.end(), [](char c) { return !isDigit(c) && c != PieceMark; }));
    term.budget = budgetFor(digits ? letters : term.text.size());
    const auto digitCount = static_cast<std::size_t>(
        std::count_if(term.text.begin(), term.text.end(), isDigit));
    term.digitBudget = digitBudgetFor(digitCount);
    term.cut = mayBeCut && !apart && digitCount == term.text.size() && digitCount >= MinCutTerm;
    term.apart = apart;
    term.needsCompany = needsCompany;
    term.standsInside = !apart && !needsCompany && term.text.size() >= 6;
    term.pieces = static_cast<int>(pieces.size());
    term.group = group;
    for (const Term& known : terms_) {
        if (known.text == term.text && known.apart == apart && known.needsCompany == needsCompany &&
            known.group == group) {
            return;
        }
    }
    mostPieces_ = std::max(mostPieces_, term.pieces);
    longest_ = std::max(longest_, term.text.size());
    terms_.push_back(std::move(term));
}

void IdentityWords::add(std::string_view raw, Kind kind) {
    for (const std::string_view value : valuesOf(raw)) {
        const int group = groups_++;
        switch (kind) {
            case Kind::name: {
                // Each representation (alphabetic, ideographic, phonetic):
                // each part alone, and the whole in the orders names are
                // drawn in ("MORGAN ELLEN", "ELLEN MORGAN", "MORGAN, ELLEN").
                std::size_t first = 0;
                while (first <= value.size()) {
                    std::size_t end = value.find('=', first);
                    if (end == std::string_view::npos) end = value.size();
                    const std::string_view representation = value.substr(first, end - first);
                    first = end + 1;
                    std::vector<std::string> parts;
                    for (const std::string& part : piecesOf(fold(representation))) {
                        parts.push_back(part);
                        // A part of one or two letters ("LI", "WU") is in
                        // too many words: only beside another part.
                        addTerm(part, group, false, characters(part) < 3);
                    }
                    if (parts.size() >= 2) {
                        std::string inOrder;
                        std::string givenFirst;
                        for (std::size_t i = 0; i < parts.size(); ++i) {
                            inOrder += parts[i] + " ";
                            if (i > 0) givenFirst += parts[i] + " ";
                        }
                        givenFirst += parts[0];
                        addTerm(inOrder, group);
                        addTerm(givenFirst, group);
                        addTerm(parts[0] + " " + parts[1], group);
                        addTerm(parts[1] + " " + parts[0], group);
                    }
                }
                break;
            }
            case Kind::id: {
                // Whole, separators or none: the pieces are run together.
                std::size_t length = 0;
                for (const std::string& piece : piecesOf(fold(value))) length += piece.size();
                if (length >= 4) addTerm(std::string(value), group, false, false, true);
                break;
            }
            case Kind::date:
                addDate(value, group);
                break;
            case Kind::text: {
                const std::vector<std::string> words = piecesOf(fold(value));
                std::size_t length = 0;
                for (const std::string& word : words) {
                    length += word.size();
                    if (word.size() >= 4) addTerm(word, group);
                }
                if (length >= 3) addTerm(std::string(value), group);
                break;
            }
        }
    }
}

void IdentityWords::addDate(std::string_view value, int group) {
    // A DA ("19680421", or "1968.04.21" as older files write it), or the
    // date of a DT ("20140302103211").
    std::string digits;
    for (const char c : value) {
        if (isDigit(c)) digits += c;
    }
    const bool dateTime = digits.size() > 8 && value.size() >= 8 &&
                          std::all_of(value.begin(), value.begin() + 8, isDigit);
    if (dateTime) digits.resize(8);
    const int month = digits.size() == 8 ? std::stoi(digits.substr(4, 2)) : 0;
    const int day = digits.size() == 8 ? std::stoi(digits.substr(6, 2)) : 0;
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        // Not a date as DICOM writes one: matched whole, as a number is.
        add(value, Kind::id);
        return;
    }
    static constexpr std::array<std::string_view, 12> Months = {
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    const std::string year = digits.substr(0, 4);
    const std::string shortYear = digits.substr(2, 2);
    const std::string mm = digits.substr(4, 2);
    const std::string dd = digits.substr(6, 2);
    const std::string m = std::to_string(month);
    const std::string d = std::to_string(day);
    // In digits, padded: the separators do not matter ("1968-04-21",
    // "1968/04/21" and "19680421" read alike; "04/21/1968", "21.04.1968").
    for (const std::string& form : {year + mm + dd, mm + dd + year, dd + mm + year})
        addTerm(form, group, false, false, true);
    for (const std::string& form : {mm + dd + shortYear, dd + mm + shortYear}) addTerm(form, group);
    // Unpadded ("4/21/1968"), the pieces apart: run together, 1/12 and
    // 11/2 would read alike.
    for (const std::string& mo : {mm, m}) {
        for (const std::string& da : {dd, d}) {
            if (mo == mm && da == dd) continue;
            for (const std::string& form :
                 {mo + " " + da + " " + year, da + " " + mo + " " + year,
                  mo + " " + da + " " + shortYear, da + " " + mo + " " + shortYear,
                  year + " " + mo + " " + da}) {
                addTerm(form, group, true);
            }
        }
    }
    // With the month's name, short or long ("21-APR-1968", "Apr 21, 1968",
    // "April 21, 1968", "1968 Apr 21", "21APR68"), in any case.
    const std::string full(Months[static_cast<std::size_t>(month - 1)]);
    std::vector<std::string> names = {full, full.substr(0, 3)};
    if (month == 9) names.push_back("sept");
    for (const std::string& name : names) {
        for (const std::string& da : {dd, d}) {
            for (const std::string& form :
                 {da + " " + name + " " + year, name + " " + da + " " + year,
                  year + " " + name + " " + da, da + " " + name + " " + shortYear}) {
                addTerm(form, group);
            }
        }
    }
}

bool IdentityWords::empty() const { return terms_.empty(); }

std::vector<bool> IdentityWords::matchLine(const std::vector<std::string>& words) const {
    std::vector<bool> marks(words.size(), false);
    if (terms_.empty()) return marks;
    // The line's pieces, each with the word it was read in: "04/21/1968"
    // is three pieces of one word, "4815 16234" two pieces of two words.
    struct Piece {
        std::string text;
        std::size_t word;
    };
    std::vector<Piece> pieces;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::string& piece : piecesOf(fold(words[w]))) pieces.push_back({std::move(piece), w});
    }
    struct Match {
        std::size_t term;
        std::size_t first;  // word
        std::size_t last;   // word
    };
    std::vector<Match> matches;
    // The edits between a term and a reading, or more than its budget.
    auto distance = [](const Term& term, std::string_view read) {
        // Strokes may be read for nothing.
        const auto strokes = std::count(read.begin(), read.end(), '|');
        const auto size = static_cast<long>(term.text.size());
        const auto longest = static_cast<long>(read.size());
        const auto shortest = longest - strokes;
        const int slack = term.budget + term.digitBudget;
        if (shortest > size + slack || longest < size - slack) return Forbidden;
        const int edits = distances(term.text, read, term.budget, term.digitBudget).back();
        return withinBudget(edits, term.budget, term.digitBudget) ? edits : Forbidden;
    };
    // Each run of pieces, run together or kept apart: the recogniser splits
    // a term in two or joins its pieces, so a run may be one piece longer.
    const std::size_t mostPieces = static_cast<std::size_t>(mostPieces_) + 1;
    for (std::size_t first = 0; first < pieces.size(); ++first) {
        std::string together;
        std::string apart;
        for (std::size_t last = first; last < pieces.size() && last - first < mostPieces; ++last) {
            together += pieces[last].text;
            if (last > first) apart += PieceMark;
            apart += pieces[last].text;
            if (together.size() > longest_ + 2) break;
            for (std::size_t t = 0; t < terms_.size(); ++t) {
                const Term& term = terms_[t];
                // Cut, as short as its match too: "Se: 516234" is a sign and
                // the cut number, not one reading.
                if (term.cut && cutReading(term.text, together) &&
                    (last == first ||
                     (!cutReading(term.text,
                                  std::string_view(together).substr(pieces[first].text.size())) &&
                      !cutReading(term.text, std::string_view(together).substr(
                                                 0, together.size() - pieces[last].text.size()))))) {
                    matches.push_back({t, pieces[first].word, pieces[last].word});
                    continue;
                }
                const std::string_view reading = term.apart ? apart : together;
                const bool digitEnds = isDigit(term.text.front()) && isDigit(term.text.back());
                const int edits = distance(term, digitEnds ? withoutEdgeSigns(reading) : reading);
                if (edits == Forbidden) continue;
                // A run is as short as its match: a piece beside a term
                // ("ELLEN F") is not read as a letter too many.
                if (!term.apart && last > first &&
                    (distance(term, together.substr(pieces[first].text.size())) <= edits ||
                     distance(term, together.substr(
                                        0, together.size() - pieces[last].text.size())) <= edits)) {
                    continue;
                }
                matches.push_back({t, pieces[first].word, pieces[last].word});
            }
        }
    }
    // A long term inside a longer piece ("MRN481516234", "DOB:19680421" read
    // without its colon).
    for (const Piece& piece : pieces) {
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            const Term& term = terms_[t];
            if (!term.standsInside || piece.text.size() <= term.text.size()) continue;
            // Exactly, but for the confusions: with edits, "MORGAN" would
            // stand in "REORGANIZE".
            if (standsInside(term.text, piece.text, 0)) {
                matches.push_back({t, piece.word, piece.word});
            }
        }
    }
    for (const Match& match : matches) {
        const Term& term = terms_[match.term];
        const bool kept = !term.needsCompany ||
                          std::any_of(matches.begin(), matches.end(), [&](const Match& other) {
                              const Term& beside = terms_[other.term];
                              return beside.group == term.group && beside.text != term.text &&
                                     (other.last < match.first || other.first > match.last);
                          });
        if (!kept) continue;
        for (std::size_t w = match.first; w <= match.last; ++w) marks[w] = true;
    }
    return marks;
}

}  // namespace pixels
