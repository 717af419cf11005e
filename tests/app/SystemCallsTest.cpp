// Runs the built obscurion-cli over a folder under strace and checks which of
// its calls name each file: an input is named only by its opening, an output
// only by its placing (by its name in the opened output folder), and /proc's
// name of an open file is looked at once in a run, not once a file. Skipped where strace is missing
// or may not trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

bool canTrace() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

// One traced call: its name and the strings among its arguments.
struct Call {
    std::string name;
    std::vector<std::string> strings;
};

std::vector<Call> traceRun(const fs::path& trace, const std::string& input,
                           const std::string& output) {
    // LeakSanitizer cannot work under a tracer and fails the run: in a build
    // with it, the other tests check for leaks.
    const std::string command =
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
        "strace -f -s 4096 -o " +
        quoted(trace.string()) + " " + quoted(OBSCURION_CLI_PATH) + " --no-config --workers 1 " +
        quoted(input) + " " + quoted(output) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::vector<Call> calls;
    std::istringstream lines(readBytes(trace));
    for (std::string line; std::getline(lines, line);) {
        // "PID name(arguments) = result"; a call that another thread cut
        // short goes on in a "<... name resumed>" line without its start.
        const std::size_t space = line.find(' ');
        const std::size_t open = line.find('(');
        if (space == std::string::npos || open == std::string::npos || open < space) continue;
        Call call{line.substr(space + 1, open - space - 1), {}};
        for (std::size_t at = line.find('"', open); at != std::string::npos;) {
            const std::size_t end = line.find('"', at + 1);
            if (end == std::string::npos) break;
            call.strings.push_back(line.substr(at + 1, end - at - 1));
            at = line.find('"', end + 1);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

int callsNaming(const std::vector<Call>& calls, const std::string& path) {
    int count = 0;
    for (const Call& call : calls) {
        for (const std::string& s : call.strings) count += s == path;
    }
    return count;
}

int procNameLooks(const std::vector<Call>& calls) {
    int count = 0;
    for (const Call& call : calls) {
        const bool looks = call.name == "newfstatat" || call.name == "stat" ||
                           call.name == "lstat" || call.name == "statx" ||
                           call.name == "fstatat64" || call.name == "stat64";
        count += looks && !call.strings.empty() && call.strings[0].starts_with("/proc/self/fd/");
    }
    return count;
}

}  // namespace

TEST(SystemCallsTest, EachFileIsNamedOnlyByTheCallThatOpensOrPlacesIt) {
    if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    const fs::path in = dir / "in";
    const fs::path out = dir / "out";
    fs::create_directories(in);
    const std::vector<std::string> names = {"a.dcm", "b.dcm", "c.dcm"};

    // The second run finds the first one's outputs, the same bytes, and
    // leaves them; the third, of other inputs, goes to ".bak". A name found
    // taken is read once, to see whether it holds the output already.
    const struct {
        const char* run;
        const char* patient;                                // of the inputs
        std::vector<std::pair<std::string, int>> suffixes;  // of each input's outputs, and calls
    } runs[] = {
        {"intoANewFolder", "p-", {{"", 1}}},
        {"againIntoItsOutputs", "p-", {{"", 2}}},
        {"besideEarlierOutputsOfOtherBytes", "q-", {{"", 2}, {".bak", 1}}},
    };
    std::string patientOf;  // the patient of the inputs in place
    for (const auto& run : runs) {
        SCOPED_TRACE(run.run);
        if (patientOf != run.patient) {
            for (const std::string& name : names)
                writeDicom(in / name, patientFile(run.patient + name));
            patientOf = run.patient;
        }
        const std::vector<Call> calls =
            traceRun(dir / (std::string(run.run) + ".trace"), in.string(), out.string());
        for (const std::string& name : names) {
            EXPECT_EQ(callsNaming(calls, (in / name).string()), 1) << name << ": only opened";
            ASSERT_EQ(fs::exists((out / name).string() + ".bak"), run.suffixes.size() > 1);
            for (const auto& [suffix, count] : run.suffixes) {
                const std::string output = (out / name).string() + suffix;
                ASSERT_TRUE(fs::exists(output));
                // Placed in the opened output folder, by its name there.
                EXPECT_EQ(callsNaming(calls, output) + callsNaming(calls, name + suffix), count)
                    << output << ": only placed";
            }
        }
        EXPECT_LE(procNameLooks(calls), 1);
    }
}
