// The user's choices that config.dat has no item for (its 18 items stay as
// they are, so that files move both ways between versions of the program):
// kept in a second small file beside it, plain "key = value" lines. The
// desktop program reads it at start and writes it at exit; obscurion-cli
// only reads it.
#pragma once

#include <filesystem>
#include <string>

#include "SettingsFile.h"

struct ExtendedSettings {
    // The DICOM basic de-identification profile, applied after the rules.
    int basicProfile = 0;
    // Outputs keep their files' sub-folders of the input folder.
    int keepSubfolders = 0;
    // A mapping of original to new values is written to MappingFileName.
    int mappingFile = 0;

    bool operator==(const ExtendedSettings&) const = default;
};

inline constexpr const char* ExtendedSettingsFileName = "obscurion.conf";
// Beside the log, where the desktop program writes its mapping.
inline constexpr const char* MappingFileName = "Obscurion-mapping.csv";

// Reads the file; a missing file, unknown keys and values that are not 0 or
// 1 leave the defaults. Only a file that exists and cannot be read is an error.
SettingsResult loadExtendedSettings(ExtendedSettings& settings,
                                    const std::filesystem::path& file = ExtendedSettingsFileName);
// Writes the whole file anew, safely (see replaceFileContents).
SettingsResult saveExtendedSettings(const ExtendedSettings& settings,
                                    const std::filesystem::path& file = ExtendedSettingsFileName);
