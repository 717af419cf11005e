// Kills obscurion-cli with SIGKILL at random moments of runs over a few
// hundred files, in each way it writes (a fresh output folder, over earlier
// outputs, in place over a folder or one file), with and without the basic
// profile, and checks what each kill leaves: inputs untouched, every file
// under a final name either what was there before or a whole anonymized
// file, no file of the patient's name anywhere among the outputs (temporaries
// included) where the profile's leak check fails some files, and nothing
// that the next run takes as input.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
// Relative path -> content of every regular file below a folder.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
    Snapshot files;
    if (!fs::exists(root)) return files;
    if (fs::is_regular_file(root)) {
        files[root.filename().string()] = readBytes(root);
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = readBytes(entry.path());
    }
    return files;
}

// The value bytes of a file's pixel data as DCMTK holds them; empty when the
// file cannot be read or has none.
std::string pixelData(const fs::path& file) {
    DcmFileFormat format;
    DcmElement* element = nullptr;
    if (format.loadFile(file.c_str()).bad() ||
        format.getDataset()->findAndGetElement(DCM_PixelData, element).bad()) {
        return {};
    }
    const Uint32 length = element->getLength();
    Uint8* bytes = nullptr;
    if (element->getUint8Array(bytes).good() && bytes)
        return std::string(reinterpret_cast<const char*>(bytes), length);
    Uint16* words = nullptr;
    if (element->getUint16Array(words).good() && words)
        return std::string(reinterpret_cast<const char*>(words), length);
    return {};
}

// A name part of every source's patient, which some sources also hold in
// the bytes of an attribute that nothing changes: their outputs fail the
// leak check.
constexpr const char* PatientNamePart = "Doe";
// "Doe " in the hexadecimal digits of an OB value, where no mask reaches.
constexpr const char* DoeInBytes = "44\\6f\\65\\20";

// Whether `file` is a whole output: DCMTK reads it, its Patient's Name is the
// replacement, and its last element, the pixel data, is the source's in full.
::testing::AssertionResult isWholeOutput(const fs::path& file, const std::string& sourcePixels) {
    DcmFileFormat format;
    const OFCondition loaded = format.loadFile(file.c_str());
    if (loaded.bad()) return ::testing::AssertionFailure() << file << ": " << loaded.text();
    OFString name;
    format.getDataset()->findAndGetOFString(DCM_PatientName, name);
    if (name != "Anonymized")
        return ::testing::AssertionFailure() << file << ": Patient's Name \"" << name << "\"";
    if (pixelData(file) != sourcePixels)
        return ::testing::AssertionFailure() << file << ": pixel data cut or changed";
    return ::testing::AssertionSuccess();
}

struct Ending {
    bool killed = false;  // by our SIGKILL, before the program ended
    int exitCode = -1;
};

// Runs the program in `dir` (stdin empty, stdout and stderr into files
// there) and, given a delay, kills it with SIGKILL once the delay is over.
Ending runCli(const fs::path& dir, const Args& args,
              std::optional<Clock::duration> killAfter = std::nullopt) {
    std::vector<std::string> words = {OBSCURION_CLI_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string out = (dir / "cli.out").string();
    const std::string err = (dir / "cli.err").string();

    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Ending ending;
    if (child < 0) return ending;
    if (killAfter) {
        // The one place where waiting is the point: the moment of the kill.
        std::this_thread::sleep_for(*killAfter);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ending.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) ending.exitCode = WEXITSTATUS(status);
    return ending;
}

// One way of writing: the command, where its final names are, and how to
// lay out the state before each run.
struct Scenario {
    std::string name;
    Args args;
    fs::path written;  // the folder (or the one file) holding the final names
    Snapshot before;   // final name -> content before the run
    // final name -> pixel data of the file whose output goes there
    std::map<std::string, std::string> sourcePixels;
    fs::path input;  // inputs that are not outputs, to stay byte-identical (or empty)
    Snapshot inputContent;
    std::function<void()> reset;
    std::size_t fileCount = 0;
    std::size_t leaky = 0;  // files whose output fails the leak check
    // With the profile outputs take names of their new UIDs, which only a
    // whole run tells: sourcePixels is keyed by the input's names until then.
    bool renamed = false;
};

// Files for every rule group in three encodings, some with a sequence, under
// unique names, spread over nested folders or not: folder mode writes all
// outputs side by side into the output folder, so only a flat folder can be
// anonymized in place.
// With `leaks`, every fourth file also names its patient in an attribute
// that neither the rules nor the profile change.
void writeTree(const fs::path& root, int files, bool nested, bool leaks = false) {
    const E_TransferSyntax syntaxes[] = {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit,
                                         EXS_BigEndianExplicit};
    for (int i = 0; i < files; ++i) {
        const fs::path folder =
            nested ? root / ("p" + std::to_string(i % 4)) / (i % 3 ? "s1" : "s2/d") : root;
        fs::create_directories(folder);
        DicomContent content;
        const std::string patient = std::to_string(i % 9);
        content.attributes = {{DCM_PatientID, "PID" + patient},
                              {DCM_PatientName, "Doe^" + patient},
                              {DCM_PatientBirthDate, "19700523"},
                              {DCM_PatientComments, "comment"},
                              {DCM_AccessionNumber, "ACC" + std::to_string(i)},
                              {DCM_ReferringPhysicianName, "House^Greg"},
                              {DCM_InstitutionName, "General"},
                              {DCM_StudyDate, "20010203"}};
        if (leaks && i % 4 == 1) content.attributes.push_back({DCM_ICCProfile, DoeInBytes});
        if (i % 5 == 0)
            content.sequences = {{DCM_ReferencedStudySequence, {{DCM_StudyDate, "20010203"}}}};
        content.transferSyntax = syntaxes[i % 3];
        content.pixelBytes = 64 + 2 * (i % 50);
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.dcm", i);
        writeDicom(folder / name, content);
    }
}

// Final names of folder mode (outputs side by side) -> the source's pixel data.
std::map<std::string, std::string> flatPixels(const fs::path& in) {
    std::map<std::string, std::string> pixels;
    for (const auto& [path, bytes] : snapshot(in))
        pixels[fs::path(path).filename().string()] = pixelData(in / path);
    return pixels;
}

void replaceTree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

// Which names of a tree of writeTree get no output with the profile.
bool isLeaky(const std::string& name) {
    const int i = std::stoi(fs::path(name).filename().string().substr(1, 3));
    return i % 4 == 1;
}

Scenario makeScenario(const std::string& mode, int files, const TempDir& dir, bool profile) {
    Scenario s;
    s.name = mode;
    const fs::path pristine = dir / "pristine";
    if (mode != "InPlaceFile") {
        writeTree(pristine, files, mode != "InPlaceFolder", profile);
        s.fileCount = files;
    }
    if (mode == "FreshOutput" || mode == "OverwriteOutputs") {
        replaceTree(pristine, dir / "in");
        s.input = dir / "in";
        s.inputContent = snapshot(s.input);
        s.written = dir / "out";
        s.sourcePixels = flatPixels(s.input);
        if (mode == "FreshOutput") {
            s.args = {"in", "out"};
            s.reset = [out = s.written] { fs::remove_all(out); };
        } else {
            // Outputs of an earlier run, with another name, are to be replaced.
            // With the profile (and its one key) they bear the names of
            // this run's outputs; the leaky ones fail then too.
            Args earlierArgs = {"--patient-name", "Earlier", "in", "earlier"};
            if (profile) earlierArgs.insert(earlierArgs.begin(), "--basic-profile");
            const Ending earlier = runCli(dir.path(), earlierArgs);
            const std::size_t leaky =
                profile ? static_cast<std::size_t>(std::count_if(
                              s.sourcePixels.begin(), s.sourcePixels.end(),
                              [](const auto& source) { return isLeaky(source.first); }))
                        : 0;
            EXPECT_EQ(earlier.exitCode, leaky > 0 ? 1 : 0);
            s.before = snapshot(dir / "earlier");
            EXPECT_EQ(s.before.size(), s.fileCount - leaky);
            s.args = {"--overwrite", "in", "out"};
            s.reset = [earlierOut = dir / "earlier", out = s.written] {
                replaceTree(earlierOut, out);
            };
        }
    } else if (mode == "InPlaceFolder") {
        s.written = dir / "work";
        s.before = snapshot(pristine);
        for (const auto& [path, bytes] : s.before)
            s.sourcePixels[path] = pixelData(pristine / path);
        s.args = {"--overwrite", "work", "work"};
        s.reset = [pristine, work = s.written] { replaceTree(pristine, work); };
    } else {
        // One file big enough that writing it takes a while.
        DicomContent content;
        content.attributes = {{DCM_PatientID, "PID"}, {DCM_PatientName, "Doe^John"}};
        // With the profile its output fails the leak check: the file is
        // never replaced, and nothing holding the name may stay beside it.
        if (profile) content.attributes.push_back({DCM_ICCProfile, DoeInBytes});
        content.pixelBytes = 4 * 1024 * 1024;
        writeDicom(dir / "pristine.dcm", content);
        s.fileCount = 1;
        s.written = dir / "image.dcm";
        s.before = {{"image.dcm", readBytes(dir / "pristine.dcm")}};
        s.sourcePixels = {{"image.dcm", pixelData(dir / "pristine.dcm")}};
        s.args = {"--single-file", "--overwrite", "image.dcm", "image.dcm"};
        s.reset = [from = dir / "pristine.dcm", to = s.written] {
            fs::remove(to);
            fs::copy_file(from, to);
        };
    }
    if (profile) {
        s.args.insert(s.args.begin(), "--basic-profile");
        s.renamed = mode == "FreshOutput" || mode == "OverwriteOutputs";
        // Leaky sources get no output: their final names keep what was there.
        for (auto it = s.sourcePixels.begin(); it != s.sourcePixels.end();) {
            if (mode == "InPlaceFile" || isLeaky(it->first)) {
                ++s.leaky;
                it = s.sourcePixels.erase(it);
            } else {
                ++it;
            }
        }
    }
    return s;
}

// Files of the written folder (temporaries included) that hold the
// patient's name although they are not what was there before the run.
std::vector<std::string> filesHoldingTheName(const Scenario& s) {
    std::vector<std::string> found;
    const bool single = s.fileCount == 1;
    const fs::path folder = single ? s.written.parent_path() : s.written;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Beside one file lie the test's own files: only the target and
        // this program's temporaries are of the run.
        if (single && entry.path() != s.written && name.rfind(".obscurion-", 0) != 0) continue;
        if (!entry.is_regular_file()) continue;
        const std::string bytes = readBytes(entry.path());
        const auto earlier = s.before.find(name);
        if (earlier != s.before.end() && earlier->second == bytes) continue;
        if (bytes.find(PatientNamePart) != std::string::npos) found.push_back(name);
    }
    return found;
}

// What one kill left at the final names.
struct Left {
    std::size_t whole = 0;      // new, whole outputs
    std::size_t untouched = 0;  // what was there before
};

Left checkFinalNames(const Scenario& s) {
    Left left;
    const bool single = s.fileCount == 1;
    const fs::path folder = single ? s.written.parent_path() : s.written;
    for (const auto& [name, pixels] : s.sourcePixels) {
        const fs::path file = folder / name;
        const auto earlier = s.before.find(name);
        if (!fs::exists(file)) {
            // A replaced file is never missing for a moment.
            EXPECT_TRUE(earlier == s.before.end()) << file << " disappeared";
            continue;
        }
        if (earlier != s.before.end() && readBytes(file) == earlier->second) {
            ++left.untouched;
        } else {
            const ::testing::AssertionResult whole = isWholeOutput(file, pixels);
            EXPECT_TRUE(whole);
            if (whole) ++left.whole;
        }
    }
    return left;
}

// A way of writing, the files of its runs and how often they are killed.
// In place over a folder gets the most kills, of shorter runs: there, what a
// kill leaves beside the outputs is in the next run's input folder.
struct Mode {
    const char* name;
    int files;
    int kills;
    bool profile = false;
};

void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name << (mode.profile ? " with the profile" : "");
}

class KillTest : public ::testing::TestWithParam<Mode> {};

TEST_P(KillTest, KillAtRandomMomentsLeavesNoDamageAndNothingForTheNextRun) {
    TempDir dir;
    const int kills = GetParam().kills;
    Scenario s = makeScenario(GetParam().name, GetParam().files, dir, GetParam().profile);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string summary = std::to_string(s.fileCount - s.leaky) + " of " +
                                std::to_string(s.fileCount) + " Files anonymized.\n";
    const int exitCode = s.leaky > 0 ? 1 : 0;

    auto timedRun = [&](const Args& args, Clock::duration& runTime) {
        const Clock::time_point start = Clock::now();
        const Ending ending = runCli(dir.path(), args);
        runTime = Clock::now() - start;
        return ending;
    };
    // A kill waits for a random moment between the program's start-up (a run
    // over an empty folder) and the end of the last whole run, which follows
    // the machine's load from round to round.
    Clock::duration startup{};
    fs::create_directory(dir / "empty");
    timedRun({"empty", "empty-out"}, startup);
    Clock::duration runTime{};
    s.reset();
    ASSERT_EQ(timedRun(s.args, runTime).exitCode, exitCode) << readBytes(dir / "cli.err");
    ASSERT_EQ(readBytes(dir / "cli.out"), summary);
    if (s.renamed) {
        // The whole run's outputs hold the sources' pixels, each under its
        // new name: from now on those are the final names.
        std::multiset<std::string> expected;
        std::multiset<std::string> found;
        std::map<std::string, std::string> byOutput;
        for (const auto& [name, pixels] : s.sourcePixels) expected.insert(pixels);
        for (const auto& entry : fs::directory_iterator(s.written)) {
            const std::string pixels = pixelData(entry.path());
            byOutput[entry.path().filename().string()] = pixels;
            found.insert(pixels);
        }
        ASSERT_EQ(found, expected);
        s.sourcePixels = byOutput;
    }

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto delay = [&] {
        using std::chrono::microseconds;
        const auto last = std::chrono::duration_cast<microseconds>(runTime).count();
        const auto first =
            std::min(std::chrono::duration_cast<microseconds>(startup).count(), last);
        return microseconds(std::uniform_int_distribution<long long>(first, last)(random));
    };

    const fs::path folder = s.fileCount == 1 ? s.written.parent_path() : s.written;
    auto names = [&] {
        std::set<std::string> found;
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder))
                found.insert(entry.path().filename().string());
        }
        return found;
    };

    int killed = 0;
    int notKilled = 0;
    int midRun = 0;    // kills after some files were written and before the last
    int littered = 0;  // kills that left something beside the outputs
    int leftover = 0;  // kills after which the next run saw more (or fewer) files
    // Kills land at random moments of the run; should none land while files
    // were written (the run times of a loaded machine vary widely), more
    // rounds are run until one does, up to as many again.
    for (int round = 0; round < kills || (s.fileCount > 1 && midRun == 0 && round < 2 * kills);
         ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        s.reset();
        const std::set<std::string> namesBefore = names();
        const Ending ending = runCli(dir.path(), s.args, delay());
        if (ending.killed) ++killed;
        if (!ending.killed) ++notKilled;

        if (!s.input.empty()) {
            EXPECT_TRUE(snapshot(s.input) == s.inputContent) << "input changed";
        }
        const Left left = checkFinalNames(s);
        EXPECT_EQ(filesHoldingTheName(s), std::vector<std::string>{})
            << "the patient's name left on disk";
        if (ending.killed && left.whole > 0 && left.whole < s.fileCount) ++midRun;
        if (::testing::Test::HasFatalFailure()) return;
        bool litter = false;
        for (const std::string& name : names()) {
            if (!namesBefore.count(name) && !s.sourcePixels.count(name)) litter = true;
        }
        if (litter) ++littered;

        // Whatever the kill left, the same run again handles exactly the
        // input's files: tried whenever the kill left something beside the
        // outputs, and after every fourth kill anyway.
        if (!litter && round % 4 != 0) continue;
        const Ending next = timedRun(s.args, runTime);
        const std::string printed = readBytes(dir / "cli.out");
        if (printed != summary) ++leftover;
        EXPECT_EQ(next.exitCode, exitCode) << readBytes(dir / "cli.err");
        EXPECT_EQ(printed, summary);
    }
    std::cout << s.name << ": " << killed << " of " << (killed + notKilled) << " runs killed, " << midRun
              << " in the middle of the files, " << littered
              << " left files beside the outputs; the next run found other files than the "
                 "input's "
              << leftover << " times\n";
    EXPECT_EQ(leftover, 0) << "the next run took what killed runs left as input";
    EXPECT_GT(killed, 0);
    if (s.fileCount > 1) {
        EXPECT_GT(midRun, 0) << "no kill landed while files were written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    WriteModes, KillTest,
    ::testing::Values(Mode{"FreshOutput", 200, 24}, Mode{"OverwriteOutputs", 200, 24},
                      Mode{"InPlaceFolder", 100, 80}, Mode{"InPlaceFile", 1, 24},
                      Mode{"FreshOutput", 200, 24, true}, Mode{"OverwriteOutputs", 200, 24, true},
                      Mode{"InPlaceFolder", 100, 80, true}, Mode{"InPlaceFile", 1, 24, true}),
    [](const auto& info) {
        return std::string(info.param.name) + (info.param.profile ? "WithProfile" : "");
    });

}  // namespace
