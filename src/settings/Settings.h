// The user's choices that survive from one start of the program to the next.
// A plain value record with its defaults and no behaviour: the main window
// (or the command-line program) owns the one instance of a start and loads
// and saves it through SettingsFile.h; a run only ever sees copies of its
// values. Flags hold 0 or 1 when set by the dialogs, but any value may come
// from a damaged file.
#pragma once

#include <cstdint>
#include <string>

struct Settings {
    std::string inputPath;
    std::string outputPath;
    std::int32_t overwriteExisting = 0;
    std::int32_t writeInputToOutput = 0;
    std::int32_t singleFile = 0;
    std::int32_t incrementPatientId = 1;
    std::int32_t loggingEnabled = 0;
    std::int32_t verboseLogging = 0;  // on only when exactly 1
    std::string newPatientName = "Anonymized";
    std::string newPatientId = "0000001";
    std::string physiciansName = "Obscurion";
    std::string institutionName = "Obscurion";
    std::int32_t anonymizeAccessionNumber = 1;
    std::int32_t anonymizeComments = 1;
    std::int32_t anonymizePhysicians = 1;
    std::int32_t anonymizeInstitution = 1;
    std::int32_t changeBirthDate = 1;
    std::int32_t setAllDatesToCurrent = 1;

    bool operator==(const Settings&) const = default;
};

// The log level the two logging flags ask for: 9 when logging is on and the
// verbose flag is exactly 1, otherwise 0.
int logLevelFor(const Settings& settings);
