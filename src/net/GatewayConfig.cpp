/*
 * Parses the gateway's settings into a map in one pass, after the whole file has been read and its
 * size checked. Each line is checked as text, stripped of its comment and outer blanks, split at
 * its first '=', and then tested for a known key, a value and a repeated key, in that order. The
 * first problem ends the parse. The caller's map is replaced only once all lines have passed, so
 * it is untouched after a failure.
 */
#include "GatewayConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace obscurion::net {

namespace {

constexpr std::size_t MaxFileBytes = 64 * 1024;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // Both ends are positions within the text, hence the + 1: for " a b " they are 1 and 3, and
    // substr(1, 3) gives "a b".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether the bytes are UTF-8 text without control characters but tabs.
bool isText(const std::string& line) {
    for (std::size_t at = 0; at < line.size();) {
        const auto c = static_cast<unsigned char>(line[at]);
        std::size_t length = 1;
        if (c < 0x20 && c != '\t') return false;
        if (c == 0x7F) return false;
        if (c >= 0x80) {
            // The lead byte gives the length of the sequence; 0 marks a byte that cannot begin
            // one, such as a stray continuation byte. For the bytes C3 A9 the length is 2, A9 &
            // 0xC0 is 0x80, and the scan moves on by 2.
            length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (length == 0 || c > 0xF4 || at + length > line.size()) return false;
            for (std::size_t k = 1; k < length; ++k) {
                if ((static_cast<unsigned char>(line[at + k]) & 0xC0) != 0x80) return false;
            }
        }
        at += length;
    }
    return true;
}

}  // namespace

bool loadGatewayConfig(const std::string& file, std::map<std::string, std::string>& values,
                       std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "Can't read '" + file + "': " + std::strerror(errno) + ".";
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > MaxFileBytes) {
        error = file + ": the file is larger than 64 KiB.";
        return false;
    }
    // Left in place, the byte order mark would become part of the first line, and a key there
    // would not be recognized.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::map<std::string, std::string> read;
    std::map<std::string, int> lineOf;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto problem = [&](const std::string& what) {
        error = file + ", line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (line.ends_with('\r')) line.pop_back();
        if (!isText(line)) return problem("the line is not UTF-8 text.");
        // The comment is cut off before the split, so a value cannot contain '#': "output = /a#b"
        // sets "/a".
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        // Only the first '=' separates; later ones belong to the value, so "output = a=b" gives
        // "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return problem("'" + line +
                           "' is not a setting; write key = value, e.g. listen = 11112.");
        std::string key = trimmed(line.substr(0, equals));
        std::transform(key.begin(), key.end(), key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string value = trimmed(line.substr(equals + 1));
        if (std::find(std::begin(GatewayConfigKeys), std::end(GatewayConfigKeys), key) ==
            std::end(GatewayConfigKeys)) {
            std::string names;
            for (const char* name : GatewayConfigKeys)
                names += (names.empty() ? "" : ", ") + std::string(name);
            return problem("'" + key + "' is not a setting of this file; its keys are " + names +
                           ".");
        }
        if (value.empty()) return problem("'" + key + "' has no value.");
        if (lineOf.count(key))
            return problem("'" + key + "' is set a second time (first on line " +
                           std::to_string(lineOf[key]) + "); keep one of the lines.");
        lineOf[key] = number;
        read[key] = value;
    }
    values = std::move(read);
    return true;
}

}  // namespace obscurion::net
