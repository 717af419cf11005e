// A run's parameters, report record and recorders, set up as the desktop
// program would for a run with every option on.
#pragma once

#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AnonymizationJob.h"
#include "EveryOption.h"
#include "TestSupport.h"

namespace testing_support {

// Every file below `folder`, by its path relative to it; a link to a file
// is named where it stands, not where it leads.
inline std::set<std::string> fileNamesBelow(const std::filesystem::path& folder) {
    std::set<std::string> result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            result.insert(entry.path().lexically_relative(folder).string());
    }
    return result;
}

struct RunFixture {
    JobParameters parameters;
    JobReport report;
    RecordingProgress progress;
    RecordingLog log;

    RunFixture(const std::string& input = {}, const std::string& output = {}) {
        parameters.inputPath = input;
        parameters.outputPath = output;
        setEveryOption(parameters);
        parameters.jobReport = &report;
        parameters.progressWindow = &progress;
        parameters.log = &log;
    }

    void run() {
        AnonymizationJob job(parameters);
        job.run();
    }

    // The posted reports of one code, in order.
    std::vector<JobReport> reportsOf(int code) const {
        std::vector<JobReport> result;
        for (const auto& [message, report] : progress.reports()) {
            if (report.code == code) result.push_back(report);
        }
        return result;
    }
    std::vector<std::string> textsOf(int code) const {
        std::vector<std::string> result;
        for (const JobReport& r : reportsOf(code)) result.push_back(r.text);
        return result;
    }
    std::vector<std::string> logTexts() const {
        std::vector<std::string> result;
        for (const auto& [text, level] : log.lines()) result.push_back(text);
        return result;
    }
};

// A run with the basic profile, from "in" to "out" of a folder of its own
// that holds its UID key too.
struct ProfileFolderRun : RunFixture {
    TempDir dir;

    ProfileFolderRun() {
        parameters.inputPath = (dir / "in").string();
        parameters.outputPath = (dir / "out").string();
        parameters.basicProfile = 1;
        parameters.uidKeyFile = (dir / "obscurion.key").string();
        std::filesystem::create_directories(dir / "in");
        std::filesystem::create_directories(dir / "out");
    }
};

}  // namespace testing_support
