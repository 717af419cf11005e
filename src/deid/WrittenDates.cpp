/*
 * Finds dates in lower-case text and reports the byte ranges of each date and of its year, month
 * and day. The text is first cut into runs of digits and runs of letters; each run is then tried
 * as the start of a date, judged by its length, its neighbours and the characters between them.
 * Readings with an impossible month or day are dropped. The language index and short flag of a
 * named month refer to the order of the month table, which monthName reads too, so that order ties
 * the two functions together. Nothing is kept between calls.
 */
#include "WrittenDates.h"

#include <algorithm>
#include <array>

namespace deid {
namespace {

// Month names, lower case and without accents, as the leak check reads them;
// Russian and Greek in UTF-8, in lower case and the genitive that dates take
// ("21 апреля 1968", "21 απριλίου 1968"; the Greek with its accents, which
// the reading keeps).
constexpr std::array<std::array<std::string_view, 12>, 9> MonthNames{{
    {"january", "february", "march", "april", "may", "june", "july", "august", "september",
     "october", "november", "december"},
    {"januar", "februar", "marz", "april", "mai", "juni", "juli", "august", "september", "oktober",
     "november", "dezember"},
    {"janvier", "fevrier", "mars", "avril", "mai", "juin", "juillet", "aout", "septembre",
     "octobre", "novembre", "decembre"},
    {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
     "octubre", "noviembre", "diciembre"},
    {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
     "ottobre", "novembre", "dicembre"},
    {"janeiro", "fevereiro", "marco", "abril", "maio", "junho", "julho", "agosto", "setembro",
     "outubro", "novembro", "dezembro"},
    {"januari", "februari", "maart", "april", "mei", "juni", "juli", "augustus", "september",
     "oktober", "november", "december"},
    {"\u044f\u043d\u0432\u0430\u0440\u044f", "\u0444\u0435\u0432\u0440\u0430\u043b\u044f",
     "\u043c\u0430\u0440\u0442\u0430", "\u0430\u043f\u0440\u0435\u043b\u044f", "\u043c\u0430\u044f",
     "\u0438\u044e\u043d\u044f", "\u0438\u044e\u043b\u044f",
     "\u0430\u0432\u0433\u0443\u0441\u0442\u0430",
     "\u0441\u0435\u043d\u0442\u044f\u0431\u0440\u044f",
     "\u043e\u043a\u0442\u044f\u0431\u0440\u044f", "\u043d\u043e\u044f\u0431\u0440\u044f",
     "\u0434\u0435\u043a\u0430\u0431\u0440\u044f"},
    {"\u03b9\u03b1\u03bd\u03bf\u03c5\u03b1\u03c1\u03af\u03bf\u03c5",
     "\u03c6\u03b5\u03b2\u03c1\u03bf\u03c5\u03b1\u03c1\u03af\u03bf\u03c5",
     "\u03bc\u03b1\u03c1\u03c4\u03af\u03bf\u03c5",
     "\u03b1\u03c0\u03c1\u03b9\u03bb\u03af\u03bf\u03c5", "\u03bc\u03b1\u0390\u03bf\u03c5",
     "\u03b9\u03bf\u03c5\u03bd\u03af\u03bf\u03c5", "\u03b9\u03bf\u03c5\u03bb\u03af\u03bf\u03c5",
     "\u03b1\u03c5\u03b3\u03bf\u03cd\u03c3\u03c4\u03bf\u03c5",
     "\u03c3\u03b5\u03c0\u03c4\u03b5\u03bc\u03b2\u03c1\u03af\u03bf\u03c5",
     "\u03bf\u03ba\u03c4\u03c9\u03b2\u03c1\u03af\u03bf\u03c5",
     "\u03bd\u03bf\u03b5\u03bc\u03b2\u03c1\u03af\u03bf\u03c5",
     "\u03b4\u03b5\u03ba\u03b5\u03bc\u03b2\u03c1\u03af\u03bf\u03c5"},
}};

// The words that follow the year, the month and the day in Japanese and
// Korean dates: 年 月 日, 년 월 일.
constexpr std::string_view CjkMarks[2][3] = {
    {"\xE5\xB9\xB4", "\xE6\x9C\x88", "\xE6\x97\xA5"},
    {"\xEB\x85\x84", "\xEC\x9B\x94", "\xEC\x9D\xBC"},
};

// A longest run of digits or of letters, at [first, end) of the text. Separators belong to no
// token, so two digit tokens in a row have at least one other character between them, while digits
// and letters may touch, as in "7th".
struct Token {
    std::size_t first;
    std::size_t end;
    bool digits;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as letters, which keeps UTF-8 characters whole and lets Russian, Greek
// and CJK words form tokens. Capitals count as separators, hence the need for folded text.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80; }

// Which month a word names, in which language and form; false where none.
bool readMonth(std::string_view word, int& month, int& language, bool& shortName) {
    // No name or short form in the table is under three bytes.
    if (word.size() < 3) return false;
    // The first language that fits wins: "april" answers English even in a German text, and "mai"
    // German even in a French one. The month is the same; only the reported language depends on
    // the table's order.
    for (std::size_t l = 0; l < MonthNames.size(); ++l) {
        for (std::size_t m = 0; m < 12; ++m) {
            const std::string_view name = MonthNames[l][m];
            const bool full = word == name;
            // Names of three letters, such as "may", count as full, never as short. Otherwise only
            // the first three bytes or "sept" will do; "apri" names no month.
            const bool cut = !full && name.size() > 3 &&
                             (word == name.substr(0, 3) || (word == "sept" && m == 8));
            if (full || cut) {
                month = static_cast<int>(m) + 1;
                language = static_cast<int>(l);
                shortName = cut;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Neither argument is checked: the month must be 1 to 12 and the language an index that
// writtenDates reported. A date with a numeric month has language -1, which must not be passed
// here. The view points into the constant table and so stays valid.
std::string_view monthName(int language, int month, bool shortName) {
    const std::string_view name =
        MonthNames[static_cast<std::size_t>(language)][static_cast<std::size_t>(month - 1)];
    return shortName && name.size() > 3 ? name.substr(0, 3) : name;
}

std::vector<WrittenDate> writtenDates(std::string_view text) {
    std::vector<WrittenDate> dates;
    // Most values hold no date: a date has at least two digits.
    if (std::count_if(text.begin(), text.end(), isDigit) < 2) return dates;
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const bool digit = isDigit(text[i]);
        if (!digit && !isLetter(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && (digit ? isDigit(text[end]) : isLetter(text[end]))) ++end;
        tokens.push_back({i, end, digit});
        i = end;
    }
    auto size = [&](std::size_t t) { return tokens[t].end - tokens[t].first; };
    auto word = [&](std::size_t t) {
        return text.substr(tokens[t].first, tokens[t].end - tokens[t].first);
    };
    // Called only for tokens of at most eight digits, so the value fits an int; a new caller must
    // check the length first.
    auto number = [&](std::size_t t) {
        int value = 0;
        for (const char c : word(t)) value = value * 10 + (c - '0');
        return value;
    };
    // Needs a token after t; callers check that before they ask.
    auto gap = [&](std::size_t t) {
        return text.substr(tokens[t].end, tokens[t + 1].first - tokens[t].end);
    };
    // An empty gap passes as well, so "07apr1961" is read like "07-apr-1961".
    auto gapOf = [&](std::size_t t, std::string_view allowed, std::size_t most) {
        const std::string_view between = gap(t);
        return between.size() <= most && std::all_of(between.begin(), between.end(), [&](char c) {
                   return allowed.find(c) != std::string_view::npos;
               });
    };
    // Checks the index itself, so it may be asked about a token past the end, unlike the gap
    // helpers.
    auto digitsOf = [&](std::size_t t, std::size_t least, std::size_t most) {
        return t < tokens.size() && tokens[t].digits && size(t) >= least && size(t) <= most;
    };
    auto field = [&](std::size_t t) { return WrittenDate::Field{tokens[t].first, tokens[t].end}; };
    // The arguments are token indexes, except the month's value, which may come from a name. The
    // day's number is read from d alone, while its range runs on to dayEnd to take in "th" and the
    // like.
    auto add = [&](std::size_t first, std::size_t last, std::size_t y, int month, std::size_t m,
                   std::size_t d, std::size_t dayEnd, int language = -1, bool shortName = false) {
        WrittenDate date;
        date.first = tokens[first].first;
        date.end = tokens[last].end;
        date.year = number(y);
        date.twoDigitYear = size(y) == 2;
        date.month = month;
        date.day = number(d);
        date.yearAt = field(y);
        date.monthAt = field(m);
        date.dayAt = {tokens[d].first, tokens[dayEnd].end};
        date.language = language;
        date.shortName = shortName;
        // This also settles the order of numeric dates: for "25/12/1961" the month-first reading
        // has month 25 and is dropped. The length of the month is not looked at, so day 31 passes
        // in any month.
        if (date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31)
            dates.push_back(date);
    };
    // The day's number and its ordinal letters ("7th", "1er"), if any.
    auto dayEnd = [&](std::size_t d) {
        if (d + 1 < tokens.size() && !tokens[d + 1].digits && gap(d).empty()) {
            const std::string_view suffix = word(d + 1);
            for (std::string_view ordinal : {"st", "nd", "rd", "th", "er"}) {
                if (suffix == ordinal) return d + 1;
            }
        }
        return d;
    };
    // A match does not skip the tokens it used; each later one is still tried as a start. Dates
    // thus come out ordered by where they begin, and may overlap: "1961-04-07-08" also yields
    // readings of "04-07-08".
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (!tokens[t].digits) {
            // Month day, year: "April 7, 1961", "Apr. 7th 1961".
            int month = 0;
            int language = -1;
            bool shortName = false;
            if (!readMonth(word(t), month, language, shortName)) continue;
            if (t + 1 < tokens.size() && gapOf(t, " .-", 2) && digitsOf(t + 1, 1, 2)) {
                const std::size_t d = t + 1;
                const std::size_t e = dayEnd(d);
                // Only a year of four digits is taken here; with two, "april 7, 10:30" would give
                // the year 10.
                if (e + 1 < tokens.size() && gapOf(e, " ,.-", 3) && digitsOf(e + 1, 4, 4)) {
                    add(t, e + 1, e + 1, month, t, d, e, language, shortName);
                }
            }
            continue;
        }
        const std::size_t n = size(t);
        if (n == 8) {
            // YYYYMMDD.
            const int value = number(t);
            // Filled in by hand because all three parts lie in one token, where add expects a
            // token for each. "19610407" gives 19610407 / 10000 = 1961, 196104 % 100 = 4 and
            // 19610407 % 100 = 7.
            WrittenDate date;
            date.first = tokens[t].first;
            date.end = tokens[t].end;
            date.year = value / 10000;
            date.month = value / 100 % 100;
            date.day = value % 100;
            date.yearAt = {date.first, date.first + 4};
            date.monthAt = {date.first + 4, date.first + 6};
            date.dayAt = {date.first + 6, date.end};
            if (date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31)
                dates.push_back(date);
            continue;
        }
        if (n == 4 && t + 2 < tokens.size()) {
            // YYYY-MM-DD, YYYY/MM/DD, YYYY.MM.DD (a time may follow: "T10:30").
            const std::string_view first = gap(t);
            // Both separators must be the same single character, so "1961-04/07" is not a date.
            if (first.size() == 1 &&
                std::string_view("-/.").find(first[0]) != std::string_view::npos &&
                digitsOf(t + 1, 1, 2) && gap(t + 1) == first && digitsOf(t + 2, 1, 2)) {
                add(t, t + 2, t, number(t + 1), t + 1, t + 2, t + 2);
                continue;
            }
            // 1961年4月7日, 1961년 4월 7일.
            for (const auto& marks : CjkMarks) {
                // Compares only the start of the word, since letters written straight after the
                // mark fall into the same token.
                auto marked = [&](std::size_t at, int which) {
                    return at < tokens.size() && !tokens[at].digits &&
                           word(at).substr(0, marks[which].size()) == marks[which] &&
                           gapOf(at - 1, " ", 1);
                };
                // The six tokens are year, mark, month, mark, day, mark. The bounds test stands
                // before the gap checks that look further ahead.
                if (marked(t + 1, 0) && t + 5 < tokens.size() && gapOf(t + 1, " ", 1) &&
                    digitsOf(t + 2, 1, 2) && marked(t + 3, 1) && gapOf(t + 3, " ", 1) &&
                    digitsOf(t + 4, 1, 2) && marked(t + 5, 2)) {
                    add(t, t + 5, t, number(t + 2), t + 2, t + 4, t + 4);
                    break;
                }
            }
            continue;
        }
        // Runs of three, five to seven, or more than eight digits start no date.
        if (n > 2) continue;
        // DD.MM.YYYY, DD/MM/YY, MM/DD/YYYY, DD-MM-YYYY: both readings.
        if (t + 2 < tokens.size()) {
            const std::string_view first = gap(t);
            if (first.size() == 1 &&
                std::string_view("-/.").find(first[0]) != std::string_view::npos &&
                digitsOf(t + 1, 1, 2) && gap(t + 1) == first &&
                (digitsOf(t + 2, 4, 4) || digitsOf(t + 2, 2, 2))) {
                // Day first, then month first: "04/07/1961" is added as 4 July and as April 7,
                // with the day and month ranges swapped.
                add(t, t + 2, t + 2, number(t + 1), t + 1, t, t);
                add(t, t + 2, t + 2, number(t), t, t + 1, t + 1);
                continue;
            }
        }
        // Day month year: "7 Apr 1961", "07-APR-1961", "7th April 61", "7. April 1961".
        const std::size_t e = dayEnd(t);
        int month = 0;
        int language = -1;
        bool shortName = false;
        if (e + 2 < tokens.size() && gapOf(e, " .-", 2) && !tokens[e + 1].digits &&
            readMonth(word(e + 1), month, language, shortName) && gapOf(e + 1, " ,.-", 3) &&
            (digitsOf(e + 2, 4, 4) || digitsOf(e + 2, 2, 2))) {
            add(t, e + 2, e + 2, month, e + 1, t, e, language, shortName);
        }
    }
    return dates;
}

}  // namespace deid
