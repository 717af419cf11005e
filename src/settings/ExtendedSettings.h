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
    // With the profile, dates are moved back per patient rather than removed.
    int keepIntervals = 0;
    // New Patient IDs keyed by the key file instead of counted.
    int keyedPatientId = 0;
    // With the profile, the pixels are checked for the patient's identity
    // drawn into them, and it is blanked.
    int pixelCheck = 1;
    // The file of region rules (rectangles blanked in the pixels of the
    // devices it names); empty for none.
    std::string pixelRules;
    // Every word found in the pixels is blanked but those of the keep-list.
    int blankAllText = 0;

    bool operator==(const ExtendedSettings&) const = default;
};

// Beside the log, where the desktop program writes its mapping.
inline constexpr const char* MappingFileName = "Obscurion-mapping.csv";

// Reads the file as people write such files: UTF-8 text (a byte-order mark
// at the start is skipped), LF or CRLF line ends, blank lines, comments from
// '#' to the end of a line, blanks and tabs around keys and values, and the
// values 1/0, yes/no, true/false and on/off in any case (keys too are read in
// any case). A key the file does not name keeps its value, and a missing file
// is no error. Anything else is an error whose text names the file and the
// line: a line without '=', an unknown key, another value, a key set twice,
// bytes that are not UTF-8 text (UTF-16, NUL, control characters), a file
// that is not a regular file or is over 64 KiB, and one that belongs to
// another user or that its group or others may write (it could turn the
// profile off behind the user's back). On an error `settings` is left
// exactly as it was.
SettingsResult loadExtendedSettings(ExtendedSettings& settings, const std::filesystem::path& file);
// Writes the whole file anew, safely (see replaceFileContents), writable by
// its owner alone.
SettingsResult saveExtendedSettings(const ExtendedSettings& settings,
                                    const std::filesystem::path& file);
