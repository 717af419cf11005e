/*
 * Decides which words read from an image may stay, by matching each against a list of regular
 * expressions. builtIn() and load() both end in parse(), which compiles one pattern per line;
 * keeps() then strips the signs around a word and tries the patterns in order.
 */
#include "KeepWords.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KeepWordsList.h"

namespace pixels {

namespace {

// Bytes of 0x80 and above count as letters, so a word in UTF-8 beyond ASCII is not taken for signs
// alone. The cast matters, because isalnum() is undefined for a negative char.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The word without the signs read around it ("(R)", "5cm,", "W:").
std::string core(const std::string& word) {
    std::size_t first = 0, last = word.size();
    auto sign = [](char c) {
        return std::string_view("()[]{}:;,.'\"`!?|").find(c) != std::string_view::npos;
    };
    while (first < last && sign(word[first])) ++first;
    while (last > first && sign(word[last - 1])) --last;
    return word.substr(first, last - first);
}

}  // namespace

std::optional<KeepWords> KeepWords::parse(const std::string& text, const std::string& name,
                                          std::string& error) {
    KeepWords list;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        // A file with Windows line ends leaves a '\r' here, which the trimming below would keep as
        // part of the pattern.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::size_t last = line.find_last_not_of(" \t");
        const std::string pattern = line.substr(first, last - first + 1);
        try {
            list.patterns_.emplace_back(
                pattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
        } catch (const std::regex_error& e) {
            error = name + ", line " + std::to_string(number) + ": '" + pattern +
                    "' is not a regular expression (" + e.what() + ").";
            return std::nullopt;
        }
    }
    return list;
}

KeepWords KeepWords::builtIn() {
    std::string ignored;
    // The built-in list has to parse as a whole, because the result is dereferenced as it is.
    return *parse(BuiltInKeepWords, "keep-words.txt", ignored);
}

std::optional<KeepWords> KeepWords::load(const std::string& path, std::string& error) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return builtIn();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        error = path + ": the file cannot be read.";
        return std::nullopt;
    }
    return parse(text.str(), path, error);
}

bool KeepWords::keeps(const std::string& word) const {
    const std::string text = core(word);
    bool anything = false;
    for (const char c : text) anything = anything || isWordCharacter(c);
    if (!anything) return true;
    // The match spans the whole word, so a pattern of "L" keeps "(L)" but not "LEE".
    for (const std::regex& pattern : patterns_)
        if (std::regex_match(text, pattern)) return true;
    return false;
}

}  // namespace pixels
