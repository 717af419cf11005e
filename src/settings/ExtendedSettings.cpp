#include "ExtendedSettings.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "TextEscape.h"

namespace fs = std::filesystem;

namespace {

// Far more than the three settings with comments ever take.
constexpr std::size_t MaxFileBytes = 64 * 1024;
// Keys and values quoted in a message are cut to this many bytes.
constexpr std::size_t MaxQuotedBytes = 40;

// A key holds a switch, or (`text`) a value taken as it stands, a path.
struct Key {
    const char* name;
    int ExtendedSettings::*field;
    std::string ExtendedSettings::*text = nullptr;
};
constexpr Key Keys[] = {
    {"basic_profile", &ExtendedSettings::basicProfile},
    {"keep_intervals", &ExtendedSettings::keepIntervals},
    {"keep_subfolders", &ExtendedSettings::keepSubfolders},
    {"mapping_file", &ExtendedSettings::mappingFile},
    {"keyed_patient_id", &ExtendedSettings::keyedPatientId},
    {"pixel_check", &ExtendedSettings::pixelCheck},
    {"pixel_rules", nullptr, &ExtendedSettings::pixelRules},
    {"blank_all_text", &ExtendedSettings::blankAllText},
};

constexpr const char* BooleanSpellings = "1 or 0 (or yes/no, true/false, on/off)";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lowered(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// A piece of a line, which holds only printable UTF-8, in quotes for a message;
// a long one is cut before a whole character.
std::string quoted(std::string_view text) {
    if (text.size() <= MaxQuotedBytes) return "'" + std::string(text) + "'";
    std::size_t cut = MaxQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return "'" + std::string(text.substr(0, cut)) + "...'";
}

// Where `line` holds a byte that is not part of printable UTF-8 text (a tab
// is text), or npos.
std::size_t firstNonText(std::string_view line) {
    for (std::size_t at = 0; at < line.size();) {
        const auto c = static_cast<unsigned char>(line[at]);
        std::size_t length = 0;
        if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            length = 1;
        } else if (c >= 0x80) {
            length = obscurion::detail::printableUtf8Length(line, at);
        }
        if (length == 0) return at;
        at += length;
    }
    return std::string_view::npos;
}

std::optional<int> booleanValue(std::string_view value) {
    const std::string lower = lowered(value);
    for (const char* on : {"1", "yes", "true", "on"}) {
        if (lower == on) return 1;
    }
    for (const char* off : {"0", "no", "false", "off"}) {
        if (lower == off) return 0;
    }
    return std::nullopt;
}

// Reads `text` into `settings`; answers the message of the first line that
// cannot be read, or nothing. A key set twice is refused rather than the last
// one winning: of two lines that contradict each other, the user may well
// have meant the first.
std::string parse(std::string_view text, const std::string& name, ExtendedSettings& settings) {
    const auto problem = [&name](std::size_t line, const std::string& what) {
        return name + ", line " + std::to_string(line) + ": " + what;
    };
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"))
        return problem(1, "the file is UTF-16 text; save it as UTF-8 text.");
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::size_t setOnLine[std::size(Keys)] = {};
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const std::size_t at = firstNonText(line); at != std::string_view::npos) {
            const auto c = static_cast<unsigned char>(line[at]);
            static constexpr char hex[] = "0123456789abcdef";
            const std::string byte = {'0', 'x', hex[c >> 4], hex[c & 0x0F]};
            return problem(number, "byte " + byte + " is not " + (c < 0x80 ? "text" : "UTF-8") +
                                       "; save the file as UTF-8 text.");
        }
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;

        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return problem(
                number,
                quoted(line) + " is not a setting; write key = value, e.g. basic_profile = 1.");
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key.empty()) return problem(number, "no key before '='.");
        const std::string lowerKey = lowered(key);
        std::size_t index = 0;
        while (index < std::size(Keys) && lowerKey != Keys[index].name) ++index;
        if (index == std::size(Keys)) {
            std::string names;
            for (std::size_t k = 0; k < std::size(Keys); ++k) {
                if (k > 0) names += k + 1 == std::size(Keys) ? " and " : ", ";
                names += Keys[k].name;
            }
            return problem(number, quoted(key) + " is not a setting of this file; its keys are " +
                                       names + ".");
        }
        const Key& known = Keys[index];
        const std::string shownKey = "'" + std::string(known.name) + "'";
        if (known.text) {
            if (value.empty()) return problem(number, shownKey + " has no value; it takes a path.");
            if (setOnLine[index] != 0) {
                return problem(number, shownKey + " is set a second time (first on line " +
                                           std::to_string(setOnLine[index]) +
                                           "); keep one of the lines.");
            }
            setOnLine[index] = number;
            settings.*known.text = std::string(value);
            continue;
        }
        const std::optional<int> flag = booleanValue(value);
        if (value.empty()) {
            return problem(number, shownKey + " has no value; it takes " + BooleanSpellings + ".");
        }
        if (!flag) {
            return problem(
                number, shownKey + " takes " + BooleanSpellings + ", not " + quoted(value) + ".");
        }
        if (setOnLine[index] != 0) {
            return problem(number, shownKey + " is set a second time (first on line " +
                                       std::to_string(setOnLine[index]) +
                                       "); keep one of the lines.");
        }
        setOnLine[index] = number;
        settings.*known.field = *flag;
    }
    return {};
}

}  // namespace

SettingsResult loadExtendedSettings(ExtendedSettings& settings, const fs::path& file) {
    std::string bytes;
    bool found = false;
    if (SettingsResult read = readSettingsFile(file, MaxFileBytes, bytes, found); !read.ok)
        return read;
    if (!found) return {};
    ExtendedSettings loaded = settings;
    if (std::string error = parse(bytes, file.string(), loaded); !error.empty())
        return {false, std::move(error)};
    settings = loaded;
    return {};
}

SettingsResult saveExtendedSettings(const ExtendedSettings& settings, const fs::path& file) {
    std::ostringstream out;
    out << "# Obscurion: settings beside config.dat\n";
    out << "basic_profile = " << (settings.basicProfile ? 1 : 0) << "\n";
    out << "keep_subfolders = " << (settings.keepSubfolders ? 1 : 0) << "\n";
    out << "mapping_file = " << (settings.mappingFile ? 1 : 0) << "\n";
    // The later keys are written only when on: a version of the program that
    // does not know a key refuses the file, and so reads it as before while
    // they are off.
    if (settings.keepIntervals) out << "keep_intervals = 1\n";
    if (settings.keyedPatientId) out << "keyed_patient_id = 1\n";
    // On by default: written only when turned off.
    if (!settings.pixelCheck) out << "pixel_check = 0\n";
    // A path is written as it stands; one that a line could not hold as it
    // is read back (a '#' starts a comment, ends are trimmed, a line ends at
    // a line break) is not written.
    const std::string& rules = settings.pixelRules;
    if (!rules.empty() && rules.find_first_of("#\r\n") == std::string::npos &&
        trimmed(rules) == rules)
        out << "pixel_rules = " << rules << "\n";
    if (settings.blankAllText) out << "blank_all_text = 1\n";
    SettingsResult saved = replaceFileContents(file, out.str());
    if (!saved.ok) return saved;
    // A file that others may write is refused when read: under a umask that
    // lets the group write, the next start would refuse the file just saved.
    std::error_code error;
    fs::permissions(file, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, error);
    return saved;
}
