#include "ExtendedSettings.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

SettingsResult loadExtendedSettings(ExtendedSettings& settings, const fs::path& file) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) return {};
    std::ifstream in(file);
    if (!in)
        return {false, fileErrorText(std::make_error_code(std::errc::permission_denied), file)};
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if (value != "0" && value != "1") continue;
        if (key == "basic_profile") settings.basicProfile = value == "1";
        if (key == "keep_subfolders") settings.keepSubfolders = value == "1";
        if (key == "mapping_file") settings.mappingFile = value == "1";
    }
    return {};
}

SettingsResult saveExtendedSettings(const ExtendedSettings& settings, const fs::path& file) {
    std::ostringstream out;
    out << "# Obscurion: settings beside config.dat\n";
    out << "basic_profile = " << (settings.basicProfile ? 1 : 0) << "\n";
    out << "keep_subfolders = " << (settings.keepSubfolders ? 1 : 0) << "\n";
    out << "mapping_file = " << (settings.mappingFile ? 1 : 0) << "\n";
    return replaceFileContents(file, out.str());
}
