// The log over arbitrary lines: levels of any value, texts of any bytes
// (line breaks, cut UTF-8 sequences, far beyond the line limit), a clock the
// harness sets and moves, and a log that may start near its backup size, so
// that backups happen within a few lines. Each call must do exactly
// what the log promises to the file and its backups.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "LogFile.h"

namespace fs = std::filesystem;
using fuzzing::check;

namespace {

std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

std::string tail(const fs::path& file, std::uintmax_t from) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string stamp(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d ", local.tm_mon + 1,
                  local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string backupName(const fs::path& log, std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%04i%02i%02i_%02i%02i%02i", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return log.string() + suffix;
}

// The paths of the files in `folder` that are not in `known`.
std::set<std::string> namesIn(const fs::path& folder, const std::set<std::string>& known) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!known.count(entry.path().string())) names.insert(entry.path().string());
    }
    return names;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool isUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = value << 6 | (next & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Reads the log's escapes back: \n, \r, \t, \\ and \xHH; false for a
// backslash that starts none of them.
bool unescape(const std::string& shown, std::string& text) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text += shown[i];
            continue;
        }
        if (++i >= shown.size()) return false;
        switch (shown[i]) {
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case '\\':
                text += '\\';
                break;
            case 'x': {
                if (i + 2 >= shown.size()) return false;
                const std::string digits = shown.substr(i + 1, 2);
                if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
                text += static_cast<char>(std::stoi(digits, nullptr, 16));
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const fs::path folder = fuzzing::scratch() / "log";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path name = folder / "Obscurion.log";
    if (in.ConsumeBool()) {
        std::ofstream(name, std::ios::binary).put('x');
        // From a few lines below the backup size to just beyond it.
        fs::resize_file(name,
                        LogFile::MaxSize + 1 - in.ConsumeIntegralInRange<std::uintmax_t>(0, 4096));
    }

    LogFile log;
    check(log.setFileName(name.c_str()), "a file name was refused");
    log.setLevel(in.ConsumeIntegral<int>());
    check(log.level() >= 0 && log.level() <= 9, "level outside 0..9");
    // Within the range of the system clock's nanoseconds, before and after 1970.
    std::time_t now = in.ConsumeIntegralInRange<std::int64_t>(-(1LL << 33), 1LL << 33);
    log.setClock([&now] { return std::chrono::system_clock::from_time_t(now); });
    // Something of the first backup's name is there already, and must stay.
    if (in.ConsumeBool()) std::ofstream(backupName(name, now)) << "earlier backup";

    while (in.remaining_bytes() > 0) {
        const int level =
            in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 9) : in.ConsumeIntegral<int>();
        now += in.ConsumeIntegralInRange(0, 2);
        const std::string text = in.ConsumeRandomLengthString(2 * LogFile::MaxLineLength);

        const std::set<std::string> filesBefore = namesIn(folder, {});
        const bool existed = fs::exists(name);
        const std::uintmax_t before = sizeOf(name);
        const bool accepted = level >= 0 && level <= 9;
        check(log.write(text, level) == accepted, "write answered wrongly");
        if (!accepted) {
            check(fs::exists(name) == existed && sizeOf(name) == before,
                  "a refused line touched the file");
            continue;
        }
        check(fs::exists(name), "an accepted line did not create the file");

        std::uintmax_t start = before;
        std::set<std::string> added = namesIn(folder, filesBefore);
        added.erase(name.string());
        if (existed && before > LogFile::MaxSize) {
            // A new backup of the whole log, under the stamp of its second, or
            // numbered when that name is taken; nothing else is replaced.
            check(added.size() == 1, "not exactly one new backup");
            const std::string backup = *added.begin();
            const std::string stamped = backupName(name, now);
            check(backup == stamped || (backup.rfind(stamped + ".", 0) == 0 &&
                                        backup.find_first_not_of(
                                            "0123456789", stamped.size() + 1) == std::string::npos),
                  "the backup's name is not its second's");
            check(sizeOf(backup) == before, "the backup is not the whole log");
            start = 0;
        } else {
            check(added.empty(), "a file appeared beside the log");
        }
        const std::string line = tail(name, start);
        if (level > log.level()) {
            check(line.empty(), "a line above the log's level was written");
            continue;
        }
        const std::string prefix = stamp(now);
        check(line.size() <= LogFile::MaxLineLength, "line longer than the limit");
        check(line.size() >= prefix.size() + 1 && line.back() == '\n', "not one whole line");
        check(line.compare(0, prefix.size(), prefix) == 0, "wrong time stamp");
        const std::string shown = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        for (const char c : shown) {
            const auto byte = static_cast<unsigned char>(c);
            check(byte >= 0x20 && byte != 0x7F, "a control character reached the log");
        }
        check(isUtf8(shown), "the line is no valid UTF-8");
        for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
            const auto next = static_cast<unsigned char>(shown[i + 1]);
            check(shown[i] != '\xC2' || next >= 0xA0, "a C1 control reached the log");
        }
        // What is shown reads back to the text, or to its beginning when the
        // text is too long for the line and the next piece would not fit.
        std::string readBack;
        check(unescape(shown, readBack), "a backslash that starts no escape");
        check(text.compare(0, readBack.size(), readBack) == 0, "the text changed");
        const std::size_t room = LogFile::MaxLineLength - 1 - prefix.size();
        if (readBack.size() < text.size()) {
            check(shown.size() + 4 > room, "the text was cut short of the limit");
        }
    }
    return 0;
}
