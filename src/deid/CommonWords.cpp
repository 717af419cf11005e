/*
 * Reads a word list, one lower-case ASCII word a line, into a set, and makes the built-in list
 * once, at the first call, refusing it if a line was rejected or no word was kept.
 */
#include "CommonWords.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

constexpr std::string_view builtInWords =
#include "CommonWords.inc"
    ;

}  // namespace

CommonWords::CommonWords(std::string_view text) {
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        // A list with CRLF line ends keeps its '\r' after getline, which the letter check would
        // reject.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
            ++rejected_;
            continue;
        }
        words_.insert(line);
    }
}

const CommonWords& CommonWords::builtIn() {
    static const CommonWords words = [] {
        CommonWords read(builtInWords);
        if (read.rejected() > 0 || read.size() == 0) {
            throw std::logic_error("The built-in list of common words has " +
                                   std::to_string(read.rejected()) + " lines that cannot be read.");
        }
        return read;
    }();
    return words;
}
