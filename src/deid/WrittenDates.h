// Dates as people write them in text: "1961-04-07", "1961-04-07T10:30",
// "07.04.1961", "07.04.61", "4/7/1961", "7 Apr 1961", "07-APR-1961",
// "April 7, 1961", "7. April 1961", "1961年4月7日", "1961년 4월 7일", with
// the month's name in English or in the other languages of the Latin
// character sets (German, French, Spanish, Italian, Portuguese, Dutch).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace deid {

// One date read in a text, and where its parts stand: [first, end) of the
// text, the year, month and day each at [first, end) of their own.
struct WrittenDate {
    struct Field {
        std::size_t first = 0;
        std::size_t end = 0;
    };
    std::size_t first = 0;
    std::size_t end = 0;
    int year = 0;  // of two digits when twoDigitYear
    int month = 0;
    int day = 0;
    bool twoDigitYear = false;
    Field yearAt;
    Field monthAt;
    Field dayAt;        // with an ordinal's letters ("7th") when it has them
    int language = -1;  // of the month's name; -1 where the month is a number
    bool shortName = false;
};

// Every date in `text`, read in lower case (as the leak check folds text),
// in order; one written in an order that reads two ways ("04/07/1961") is
// there once for each reading.
std::vector<WrittenDate> writtenDates(std::string_view text);

// The name of `month` (1-12) in `language` of writtenDates, full or short,
// in lower case.
std::string_view monthName(int language, int month, bool shortName);

}  // namespace deid
