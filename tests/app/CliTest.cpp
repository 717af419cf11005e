// Runs the built obscurion-cli the way a user does, in a fresh working
// directory, and checks its exit code, its output, Obscurion.log, config.dat
// and the files it writes.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "DateShift.h"
#include "KeyFile.h"
#include "Platform.h"
#include "SettingsFile.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Args = std::vector<std::string>;

// Quotes each argument by itself, so that the shell hands an empty argument, or one with blanks or
// line breaks, to the program as a single argument. The tests also use the result as trace text,
// sometimes with only the options of a case, so it need not be a complete command.
std::string commandLine(const Args& args) {
    std::string line = quoted(OBSCURION_CLI_PATH);
    for (const std::string& arg : args) line += " " + quoted(arg);
    return line;
}

// The result of one finished run. The exit code starts at -1, which no shell status can be (they
// run from 0 to 255), so a value that was never filled in cannot pass for a real one.
struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The user's data folder of the runs in `dir`, unless a test names another:
// each test's runs have a key of their own, as they had in their working
// folders.
fs::path dataHomeOf(const TempDir& dir) { return dir / "data-home"; }

// Where the runs of a user with that data folder keep their key.
fs::path userKeyIn(const fs::path& dataHome) { return dataHome / "obscurion/obscurion.key"; }

// Runs the program with `dir` as working directory, stdin empty, and
// `dataHome` (or dataHomeOf(dir)) as the user's data folder.
CliRun runCli(const TempDir& dir, const Args& args, const fs::path& dataHome = {}) {
    // The three capture files lie beside the test's input and output folders, not inside them, so
    // a run over "in" does not count them as input files.
    const fs::path out = dir / "cli.stdout";
    const fs::path err = dir / "cli.stderr";
    const fs::path rc = dir / "cli.rc";
    // An empty path stands for "use the default". XDG_DATA_HOME is set for every run, which keeps
    // the keys of the tests out of the data folder of the user who runs them.
    const fs::path data = dataHome.empty() ? dataHomeOf(dir) : dataHome;
    const std::string command =
        "cd " + quoted(dir.str()) + " || exit 99; XDG_DATA_HOME=" + quoted(data.string()) + " " +
        commandLine(args) + " >" + quoted(out.string()) + " 2>" + quoted(err.string()) +
        " </dev/null; echo $? >" + quoted(rc.string());
    // The status of system() is not used: the last command of the line is an echo, so it says
    // nothing about the program. The program's own code goes through cli.rc. If the cd fails, the
    // shell leaves with 99 before anything is started or cli.rc is written.
    std::system(command.c_str());
    CliRun run;
    run.out = readBytes(out);
    run.err = readBytes(err);
    // The file holds the number and a line feed, which stoi ignores: "2\n" gives 2. For a program
    // ended by a signal the shell writes 128 plus the signal's number.
    run.exitCode = std::stoi(readBytes(rc));
    // Only the captures are removed. The log, the outputs and the data folder stay, so that a test
    // can look at them or start a second run in the same folder that finds them.
    for (const fs::path& file : {out, err, rc}) fs::remove(file);
    return run;
}

// A line feed at the end of the text does not yield an extra empty line: "a\nb\n" gives two lines,
// and "a\n\nb" gives three, the middle one empty. The tests that compare numbers of lines rely on
// this. A carriage return would stay in its line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The texts of Obscurion.log, without the "MM/DD/YY HH:MM:SS " stamps.
std::vector<std::string> logTexts(const TempDir& dir) {
    // A log that was never written gives an empty list and no failure. Callers therefore assert
    // that the list is not empty before they take its first or last line. Only the log of an
    // unsharded run has this name.
    const fs::path log = dir / "Obscurion.log";
    if (!fs::exists(log)) return {};
    std::vector<std::string> texts;
    for (const std::string& line : splitLines(readBytes(log))) {
        // The date and the time take 8 characters each and a blank follows each of them, which
        // makes 18. A shorter line fails the test but is kept whole, because substr would throw
        // when asked to start beyond the end.
        EXPECT_GE(line.size(), 18u) << line;
        texts.push_back(line.size() >= 18 ? line.substr(18) : line);
    }
    return texts;
}

// Searching backwards from position 0 can match only at the start of a line, so this is a test for
// a beginning and not for a text anywhere in the line.
std::size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Compares whole lines, unlike countPrefix: a line with anything before or after the text does not
// count. It serves for lists of options as well as for log lines.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A missing attribute fails the test here and is thereby told apart from one that is present but
// empty. The test goes on with the value as read, so the remaining checks still report.
std::string attribute(const fs::path& file, const DcmTagKey& tag) {
    const ReadValue read = readAttribute(file, tag);
    EXPECT_TRUE(read.found) << file << " " << tag.toString().c_str();
    return read.value;
}

// Creates the folders above the file first, so that callers can name nested paths directly. The
// Study Date is the same in each file; the date tests compare the outputs with it.
void writePatientFile(const fs::path& file, const std::string& patientId) {
    fs::create_directories(file.parent_path());
    DicomContent content;
    content.attributes = {{DCM_PatientID, patientId},
                          {DCM_PatientName, "Doe^" + patientId},
                          {DCM_StudyDate, "20010203"}};
    writeDicom(file, content);
}

// Two patients in nested folders and one file that is not DICOM.
void writeMixedTree(const TempDir& dir) {
    // The two DICOM files have different names, so they do not collide when the run puts both
    // straight into the output folder. With the text file the run counts three files and succeeds
    // with two, which gives "2 of 3" and exit code 1.
    writePatientFile(dir / "in/p1/a.dcm", "P1");
    writePatientFile(dir / "in/p2/deeper/b.dcm", "P2");
    writeBytes(dir / "in/notes.txt", "not a DICOM file\n");
}

// The bytes of a text below 0x20 (but the line feed) and 0x7F.
std::string controlCharacters(const std::string& text) {
    std::string found;
    for (char c : text) {
        // The cast is needed where char is signed: the bytes of a UTF-8 character from 0x80 up
        // would otherwise be negative, hence below 0x20, and be reported as control characters.
        // Line feeds are let through because the outputs checked here consist of lines.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) found += c;
    }
    return found;
}

TEST(CliHelp, DocumentsEveryOptionAndWhereTheDefaultsComeFrom) {
    TempDir dir;
    const CliRun run = runCli(dir, {"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The list mixes placeholders, options and phrases of the help text. The path with
    // XDG_DATA_HOME is searched for literally, as the help prints it; no shell expands it here.
    for (const char* option : {"INPUT",
                               "OUTPUT",
                               "--single-file",
                               "--folder",
                               "--overwrite",
                               "--increment-patient-id",
                               "--no-increment-patient-id",
                               "--patient-name",
                               "--patient-id",
                               "--accession-number",
                               "--no-accession-number",
                               "--comments",
                               "--no-comments",
                               "--physicians",
                               "--no-physicians",
                               "--institution",
                               "--no-institution",
                               "--birth-date",
                               "--no-birth-date",
                               "--dates",
                               "--no-dates",
                               "--physicians-name",
                               "--institution-name",
                               "--log",
                               "--no-log",
                               "--verbose",
                               "--no-config",
                               "--keep-subfolders",
                               "--no-keep-subfolders",
                               "--keep-intervals",
                               "--no-keep-intervals",
                               "--mapping",
                               "--workers",
                               "--shard",
                               "--keyed-patient-id",
                               "--no-keyed-patient-id",
                               "--key",
                               "${XDG_DATA_HOME:-~/.local/share}/obscurion/obscurion.key",
                               "never creates or writes config.dat",
                               "working directory"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    EXPECT_FALSE(fs::exists(dir / "Obscurion.log"));
}

TEST(CliHelp, VersionNamesTheProgram) {
    TempDir dir;
    const CliRun run = runCli(dir, {"--version"});
    EXPECT_EQ(run.exitCode, 0);
    // The whole output is compared, so the number in this line has to change together with the
    // program's version.
    EXPECT_EQ(run.out, "obscurion-cli 1.1\n");
}

// Each case runs over a valid input folder, so that only its arguments can be the reason for the
// refusal. Exit code 2 stands for a usage error; a run that started but had failed files, or found
// none, ends with 1.
TEST(CliUsage, ErrorsExitTwoWithAMessageAndRunNothing) {
    const struct {
        Args args;
        std::string shown;  // in the message, if not empty
    } cases[] = {
        {{"--bogus", "in", "out"}, "--bogus"},
        {{"in"}, ""},
        {{"in", "out", "--patient-name"}, "--patient-name"},
        {{"in", "out", "surplus"}, "surplus"},
        {{"in", "out", "surplus\n\x1b[2J"}, "surplus\\n\\x1b[2J"},
        {{"--verbose", "--no-log", "in", "out"}, "--no-log"},
        {{"--mapping", "", "in", "out"}, "--mapping"},
        {{"--workers", "many", "in", "out"}, "--workers"},
        {{"--workers", "65", "in", "out"}, "--workers"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writePatientFile(dir / "in/a.dcm", "P1");
        const CliRun run = runCli(dir, c.args);
        SCOPED_TRACE(commandLine(c.args));
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_FALSE(run.err.empty());
        // An empty expected text is found at position 0 of any message, so the case with a missing
        // OUTPUT only requires that something is said.
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        // Matters for the case whose surplus argument holds a line feed and an escape character:
        // the message has to show them as \n and \x1b and must not pass the raw bytes on to the
        // terminal.
        EXPECT_EQ(controlCharacters(run.err), "");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir / "Obscurion.log"));
    }
}

TEST(CliUsage, EmptyInputOrOutputIsAUsageError) {
    const Args cases[] = {
        {"in", ""},
        {"", "out"},
        {"", ""},
        {"--single-file", "in.dcm", ""},
        {"--single-file", "", "out.dcm"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(commandLine(args));
        TempDir dir;
        // The input folder is empty, so that nothing is written anywhere
        // (the root folder, for an empty OUTPUT) should the run start.
        fs::create_directories(dir / "in");
        // Gives the single-file case with an empty OUTPUT an input that exists, so that its
        // refusal can only come from the empty name.
        writePatientFile(dir / "in.dcm", "P1");
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("No input or output selected!"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(dir / "Obscurion.log"));
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir / "out.dcm"));
    }
}

// The first name holds a line feed followed by text shaped like one of the log's own "INF:" lines,
// then an escape sequence and a tab; the second holds a carriage return and 0x7F. Line feed,
// carriage return and tab are shown by their letters, the others as \x and two hexadecimal digits.
TEST(CliRun, ControlCharactersInFileNamesAreShownEscaped) {
    const std::string dicom = "a\nINF: forged\x1b[2J\t.dcm";
    const std::string dicomShown = "a\\nINF: forged\\x1b[2J\\t.dcm";
    const std::string other = "b\r\x7f.txt";
    const std::string otherShown = "b\\r\\x7f.txt";
    // Both levels are run because they report files in different ways: the quiet run has one
    // "Failed:" line in the log and a message on standard error, the verbose run has several lines
    // for each file.
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        TempDir dir;
        writePatientFile(dir / "in" / dicom, "P1");
        writeBytes(dir / "in" / other, "not a DICOM file\n");
        Args args = {"in", "out"};
        if (verbose) args.insert(args.begin(), "--verbose");
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(fs::exists(dir / "out" / dicom));  // the file keeps its name

        // Every line break is one of the program's own.
        const std::string logBytes = readBytes(dir / "Obscurion.log");
        for (const std::string* text : {&run.out, &run.err, &logBytes}) {
            // This check lets line feeds pass. That no name broke a line follows from the
            // comparisons below: the rest of a broken line would stand in the log as a line of its
            // own, without a stamp, and the expected lines would no longer match.
            EXPECT_EQ(controlCharacters(*text), "") << *text;
        }
        const std::vector<std::string> log = logTexts(dir);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "1 of 2 Files anonymized.");
        if (verbose) {
            EXPECT_TRUE(contains(log, "Anonymizing of " + dicomShown + " ended successfully"));
            EXPECT_TRUE(contains(log, "INF: File saved to 'out/" + dicomShown + "'"));
            EXPECT_TRUE(contains(log, "Anonymizing of " + otherShown + " failed"));
            // The log's stamps are already cut off, so this also shows that the lines on the
            // terminal carry none.
            EXPECT_EQ(splitLines(run.out), log);
        } else {
            EXPECT_EQ(log,
                      (std::vector<std::string>{"Failed: in/" + otherShown + ": Not a DICOM file.",
                                                "1 of 2 Files anonymized."}));
            // In the quiet run the failed file is named on standard error too, in the same escaped
            // form as in the log.
            EXPECT_NE(run.err.find(otherShown + " failed"), std::string::npos) << run.err;
        }
    }
}

TEST(CliRun, MixedTreeCountsLogsAndNumbersPatients) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        TempDir dir;
        writeMixedTree(dir);
        Args args = {"in", "out"};
        if (verbose) args.insert(args.begin(), "--verbose");
        const CliRun run = runCli(dir, args);

        EXPECT_EQ(run.exitCode, 1);
        // The failed file is named on stderr, or among the verbose lines.
        EXPECT_EQ(run.err.find("notes.txt") != std::string::npos, !verbose) << run.err;
        const std::vector<std::string> log = logTexts(dir);
        const std::vector<std::string> out = splitLines(run.out);
        ASSERT_FALSE(log.empty());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(log.back(), "2 of 3 Files anonymized.");
        EXPECT_EQ(out.back(), "2 of 3 Files anonymized.");
        if (!verbose) {
            EXPECT_EQ(out.size(), 1u);
            // Logging off: the failed file with its reason, and the summary.
            EXPECT_EQ(log, (std::vector<std::string>{"Failed: in/notes.txt: Not a DICOM file.",
                                                     "2 of 3 Files anonymized."}));
        } else {
            for (const char* line :
                 {"Start anonymizing of 3 files", "Anonymizing of a.dcm ended successfully",
                  "Anonymizing of b.dcm ended successfully", "Anonymizing of notes.txt failed",
                  "Anonymizing of 3 files finished", "INF: Start to process the file.",
                  "INF: File saved to 'out/a.dcm'", "INF: File saved to 'out/b.dcm'"}) {
                EXPECT_TRUE(contains(log, line)) << line;
            }
            // The error lines on the terminal have to be as many as in the log. The check for at
            // least one of them below keeps this from being met by none on either side.
            EXPECT_EQ(countPrefix(log, "ERR: "), countPrefix(out, "ERR: "));
            // Its "ERR:" line names the failed file's reason: no line repeats it.
            EXPECT_TRUE(contains(log, "ERR: Not a DICOM file."));
            EXPECT_EQ(countPrefix(log, "Failed: "), 0u);
            EXPECT_GE(countPrefix(log, "ERR: "), 1u);
            // The progress line of each anonymized file follows that file's
            // result line at once, with the counts up to that file.
            EXPECT_EQ(countPrefix(log, "Process file(s) ... "), 2u);
            // Both counts grow along the log, so the check holds for whatever order the files are
            // handled in. If notes.txt fails first, the first success must be followed by "2/3
            // (errors: 1)"; if it comes last, by "1/3 (errors: 0)" and the second by "2/3 (errors:
            // 0)".
            int succeeded = 0;
            int failed = 0;
            for (std::size_t i = 0; i < log.size(); ++i) {
                const std::string& line = log[i];
                if (line.rfind("Anonymizing of ", 0) == 0 && line.ends_with(" failed")) ++failed;
                if (!line.ends_with(" ended successfully")) continue;
                ++succeeded;
                // A result line at the very end of the log would have no progress line after it.
                // The test has to stop here, because the next check reads the element behind it.
                ASSERT_LT(i + 1, log.size());
                EXPECT_EQ(log[i + 1], "Process file(s) ... " + std::to_string(succeeded + failed) +
                                          "/3 (errors: " + std::to_string(failed) + ")");
            }
            EXPECT_EQ(succeeded, 2);
            // The terminal gets the very lines of the verbose log, in the same order.
            EXPECT_EQ(out, log);
        }

        EXPECT_FALSE(fs::exists(dir / "out/notes.txt"));
        // A set, because the test leaves open which of the two patients is numbered first. It
        // still requires two different IDs, as equal ones would collapse into one element.
        const std::set<std::string> ids = {attribute(dir / "out/a.dcm", DCM_PatientID),
                                           attribute(dir / "out/b.dcm", DCM_PatientID)};
        EXPECT_EQ(ids, (std::set<std::string>{"0000001", "0000002"}));
        for (const char* file : {"out/a.dcm", "out/b.dcm"}) {
            EXPECT_EQ(attribute(dir / file, DCM_PatientName), "Anonymized");
        }
        EXPECT_FALSE(fs::exists(dir / "config.dat"));
    }
}

// Same-named files of two folders: the summary is followed by the way to give
// each its own output, only when names collided.
TEST(CliRun, ASummaryAfterNameCollisionsSuggestsKeepingSubFolders) {
    // Compared whole with the last line, so each character counts, including the blank after the
    // opening quotation mark.
    const std::string advice =
        "1 file was not written because other files of this run had taken their names; \" Keep "
        "the input's sub-folders in the output folder\" (--keep-subfolders) gives each file its "
        "own.";
    const struct {
        Args options;
        std::vector<std::string> last;  // the last lines printed and logged
    } cases[] = {
        {{}, {"1 of 2 Files anonymized.", advice}},
        {{"--keep-subfolders"}, {"Anonymizing of 2 files finished", "2 of 2 Files anonymized."}},
    };
    // Both files are called IMG1. Without the option they compete for out/IMG1, one of them fails
    // and the advice follows the summary. With it they go to out/a/IMG1 and out/b/IMG1, and the
    // summary is the last line, preceded by the closing line of the verbose log.
    for (const auto& c : cases) {
        SCOPED_TRACE(commandLine(c.options));
        TempDir dir;
        writePatientFile(dir / "in/a/IMG1", "P1");
        writePatientFile(dir / "in/b/IMG1", "P2");
        Args args = c.options;
        args.insert(args.end(), {"--verbose", "in", "out"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, c.options.empty() ? 1 : 0) << run.err;
        const std::vector<std::string> out = splitLines(run.out);
        const std::vector<std::string> log = logTexts(dir);
        // The comparisons below step back two places from the end, so both lists need at least two
        // lines.
        ASSERT_GE(out.size(), 2u);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(out.end() - 2, out.end()), c.last);
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), c.last);
    }
}

TEST(CliRun, AllGoodTreeExitsZeroAndHonoursThePatientOptions) {
    struct Case {
        Args options;
        std::set<std::string> ids;
        std::string name;
    };
    // With numbering off both patients get the same ID, so the set holds one element. In the last
    // case the number counts up from 9 to 10 behind its six leading zeros, so the second ID is one
    // character longer than the first: "0000009", then "00000010".
    const Case cases[] = {
        {{}, {"0000001", "0000002"}, "Anonymized"},
        {{"--no-increment-patient-id", "--patient-id", "X", "--patient-name", "Y"}, {"X"}, "Y"},
        {{"--patient-id", "0000009"}, {"0000009", "00000010"}, "Anonymized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.options));
        TempDir dir;
        writePatientFile(dir / "in/p1/a.dcm", "P1");
        writePatientFile(dir / "in/p2/deeper/b.dcm", "P2");
        Args args = c.options;
        args.insert(args.end(), {"in", "out"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "2 of 2 Files anonymized.\n");
        EXPECT_EQ(run.err, "");
        const std::set<std::string> ids = {attribute(dir / "out/a.dcm", DCM_PatientID),
                                           attribute(dir / "out/b.dcm", DCM_PatientID)};
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(attribute(dir / "out/a.dcm", DCM_PatientName), c.name);
    }
}

// A file with one attribute of every group, for the option switches.
void writeFullFile(const fs::path& file) {
    // Each value differs from the one the default rules put in its place, such as 19700523 from
    // 19700101, so that an output shows whether an attribute was replaced or kept.
    DicomContent content;
    content.attributes = {
        {DCM_PatientID, "PID-1"},           {DCM_PatientName, "Doe^John"},
        {DCM_PatientBirthDate, "19700523"}, {DCM_PatientComments, "likes cats"},
        {DCM_AccessionNumber, "ACC1"},      {DCM_ReferringPhysicianName, "House^Greg"},
        {DCM_InstitutionName, "General"},   {DCM_StudyDate, "20010203"}};
    writeDicom(file, content);
}

// One attribute of an output and what is expected of it. The inverted form serves for values a
// test cannot write down in advance, such as the Study Date that the default rules put in.
struct Expectation {
    DcmTagKey tag;
    std::string value;
    bool equal = true;  // false: the value must differ from `value`
};

// Goes through all the expectations even when one fails. An attribute that is missing fails in
// attribute(), so it cannot pass unnoticed as a value that differs.
void expectAttributes(const fs::path& file, const std::vector<Expectation>& expectations) {
    for (const Expectation& e : expectations) {
        const std::string actual = attribute(file, e.tag);
        if (e.equal) {
            EXPECT_EQ(actual, e.value) << e.tag.toString().c_str();
        } else {
            EXPECT_NE(actual, e.value) << e.tag.toString().c_str();
        }
    }
}

TEST(CliRun, OptionsChangeTheOutput) {
    struct Case {
        Args options;
        std::vector<Expectation> expected;
    };
    // The first case shows the defaults; each of the others lists only the attributes it is about.
    // Two cases fix a precedence: of --no-dates and --dates the later one counts, and a
    // replacement name given with --physicians-name does not switch the replacement back on after
    // --no-physicians.
    const Case cases[] = {
        {{},
         {{DCM_PatientID, "0000001"},
          {DCM_PatientName, "Anonymized"},
          {DCM_PatientBirthDate, "19700101"},
          {DCM_PatientComments, "Anonymized"},
          {DCM_AccessionNumber, "Anonymized"},
          {DCM_ReferringPhysicianName, "Obscurion"},
          {DCM_InstitutionName, "Obscurion"},
          {DCM_StudyDate, "20010203", false}}},
        {{"--patient-id", "X", "--patient-name", "Y"},
         {{DCM_PatientID, "X"}, {DCM_PatientName, "Y"}}},
        {{"--no-dates"}, {{DCM_StudyDate, "20010203"}}},
        {{"--no-dates", "--dates"}, {{DCM_StudyDate, "20010203", false}}},
        {{"--no-birth-date"}, {{DCM_PatientBirthDate, "19700523"}}},
        {{"--no-comments"}, {{DCM_PatientComments, "likes cats"}}},
        {{"--no-accession-number"}, {{DCM_AccessionNumber, "ACC1"}}},
        {{"--physicians-name", "Dr"}, {{DCM_ReferringPhysicianName, "Dr"}}},
        {{"--no-physicians", "--physicians-name", "Dr"},
         {{DCM_ReferringPhysicianName, "House^Greg"}}},
        {{"--institution-name", "Inst"}, {{DCM_InstitutionName, "Inst"}}},
        {{"--no-institution"}, {{DCM_InstitutionName, "General"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.options));
        TempDir dir;
        writeFullFile(dir / "in.dcm");
        Args args = c.options;
        args.insert(args.end(), {"--single-file", "in.dcm", "out.dcm"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "1 of 1 Files anonymized.\n");
        expectAttributes(dir / "out.dcm", c.expected);
        // The input has to keep its contents, whatever options the run had.
        EXPECT_EQ(attribute(dir / "in.dcm", DCM_PatientName), "Doe^John");
    }
}

TEST(CliRun, OverwriteDecidesWhetherAnExistingOutputIsReplaced) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "--overwrite" : "default");
        TempDir dir;
        writePatientFile(dir / "in/a.dcm", "P1");
        writePatientFile(dir / "out/a.dcm", "Earlier");
        Args args = {"in", "out"};
        if (overwrite) args.insert(args.begin(), "--overwrite");
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(attribute(dir / "out/a.dcm", DCM_PatientID), overwrite ? "0000001" : "Earlier");
        EXPECT_EQ(fs::exists(dir / "out/a.dcm.bak"), !overwrite);
    }
}

TEST(CliRun, SubfoldersAndMappingComeFromTheOptionsOrObscurionConf) {
    const struct {
        const char* name;
        const char* conf;  // obscurion.conf, if not empty
        Args options;
        bool kept;
        const char* mapping;  // where the mapping is written, if anywhere
    } cases[] = {
        {"neither", "", {}, false, nullptr},
        {"options", "", {"--keep-subfolders", "--mapping", "links.csv"}, true, "links.csv"},
        {"conf", "keep_subfolders = 1\nmapping_file = 1\n", {}, true, "Obscurion-mapping.csv"},
        {"optionsOverConf",
         "keep_subfolders = 1\nmapping_file = 1\n",
         {"--no-keep-subfolders", "--mapping", "other.csv"},
         false,
         "other.csv"},
        {"noConfig", "keep_subfolders = 1\nmapping_file = 1\n", {"--no-config"}, false, nullptr},
    };
    // The cases show the order of precedence: an option outranks obscurion.conf, which outranks
    // the defaults, and --no-config leaves obscurion.conf out altogether. The file can only switch
    // the mapping on, under its fixed name, while --mapping switches it on and names it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writePatientFile(dir / "in/x/a.dcm", "P1");
        // An empty text means that no obscurion.conf is written at all, which differs from writing
        // an empty one.
        if (*c.conf) writeBytes(dir / "obscurion.conf", c.conf);
        Args args = c.options;
        args.insert(args.end(), {"in", "out"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(fs::exists(dir / "out/x/a.dcm"), c.kept);
        EXPECT_EQ(fs::exists(dir / "out/a.dcm"), !c.kept);
        for (const char* name : {"links.csv", "Obscurion-mapping.csv", "other.csv"}) {
            // The null pointer of the cases without a mapping has to be ruled out first, because
            // comparing a string with it is undefined. All three names are looked for in each
            // case, so a mapping under a wrong name is noticed as well.
            const bool expected = c.mapping && std::string(name) == c.mapping;
            EXPECT_EQ(fs::exists(dir / name), expected) << name;
            if (expected) {
                // A row starts with the old Patient ID and the new one, here P1 and the first
                // number.
                EXPECT_NE(readBytes(dir / name).find("P1,0000001,"), std::string::npos);
            }
        }
    }

    // A mapping among the outputs is refused before any file is written.
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    // Exit code 1 and not 2: the arguments are well formed, and the run itself refuses the place
    // of the mapping.
    const CliRun refused = runCli(dir, {"--mapping", "out/map.csv", "in", "out"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("would lie in the output folder"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "out/a.dcm"));
    EXPECT_FALSE(fs::exists(dir / "out/map.csv"));
}

TEST(CliRun, KeepingDateIntervalsComesFromTheOptionOrObscurionConfAndNeedsTheProfile) {
    const struct {
        const char* name;
        const char* conf;  // obscurion.conf, if not empty
        Args options;
        bool shifted;
    } cases[] = {
        {"option", "", {"--basic-profile", "--keep-intervals"}, true},
        {"conf", "basic_profile = 1\nkeep_intervals = 1\n", {}, true},
        {"optionOverConf",
         "basic_profile = 1\nkeep_intervals = 1\n",
         {"--no-keep-intervals"},
         false},
        {"withoutProfile", "", {"--keep-intervals"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writePatientFile(dir / "in/a.dcm", "P1");
        if (*c.conf) writeBytes(dir / "obscurion.conf", c.conf);
        Args args = c.options;
        args.insert(args.end(), {"in", "out"});
        const CliRun run = runCli(dir, args);
        // Has to stop the test, because the next step takes the first entry of the output folder,
        // and there may be no entry, or no folder, after a failed run.
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Under the profile an output is named after its new UID, which the test cannot know
        // beforehand. The folder holds a single file, so its first entry is the one.
        const fs::path output = fs::directory_iterator(dir / "out")->path();
        std::vector<unsigned char> key;
        // The case without the profile makes no key. The file is looked for first because
        // loadOrCreateUidKey would create a missing one; the key then stays empty, and the date
        // computed from it only serves as a value that the output must not have.
        if (fs::exists(userKeyIn(dataHomeOf(dir)))) {
            ASSERT_TRUE(loadOrCreateUidKey(userKeyIn(dataHomeOf(dir)).string(), key).good());
        }
        // Computes the expected date with the program's own functions from the run's key and the
        // old Patient ID. An optional without a value equals no string, so if the shift could not
        // be computed, the cases that expect one would fail.
        const std::optional<std::string> shifted =
            shiftDateValue("20010203", EVR_DA, dateShiftDays(key, "P1"));
        EXPECT_EQ(attribute(output, DCM_StudyDate) == shifted, c.shifted);
    }
}

TEST(CliConfig, DefaultsComeFromConfigDatWhichIsNeverWritten) {
    // Each value stored here differs from the default, so an output shows where its value came
    // from. Had the two paths been used, the run could not have found its input.
    Settings stored;
    stored.inputPath = "/nowhere/in";  // paths are never taken from the file
    stored.outputPath = "/nowhere/out";
    stored.newPatientName = "FromConfig";
    stored.physiciansName = "CfgDoc";
    stored.anonymizeComments = 0;
    struct Case {
        Args options;
        std::vector<Expectation> expected;
    };
    // The same stored settings with four sets of options: config.dat alone, a name and a switch
    // that override it one at a time while its other values stay in force, and --no-config, which
    // brings back the built-in defaults.
    const Case cases[] = {
        {{},
         {{DCM_PatientName, "FromConfig"},
          {DCM_ReferringPhysicianName, "CfgDoc"},
          {DCM_PatientComments, "likes cats"},
          {DCM_PatientID, "0000001"}}},
        {{"--patient-name", "Cli"},
         {{DCM_PatientName, "Cli"}, {DCM_PatientComments, "likes cats"}}},
        {{"--comments"}, {{DCM_PatientName, "FromConfig"}, {DCM_PatientComments, "Anonymized"}}},
        {{"--no-config"},
         {{DCM_PatientName, "Anonymized"},
          {DCM_ReferringPhysicianName, "Obscurion"},
          {DCM_PatientComments, "Anonymized"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.options));
        TempDir dir;
        ASSERT_TRUE(saveSettings(stored, dir / "config.dat").ok);
        // Taken before the run and compared byte by byte after it, so that even a rewrite with
        // equal settings but other bytes would be noticed.
        const std::string before = readBytes(dir / "config.dat");
        writeFullFile(dir / "in.dcm");
        Args args = c.options;
        args.insert(args.end(), {"--single-file", "in.dcm", "out.dcm"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        expectAttributes(dir / "out.dcm", c.expected);
        EXPECT_EQ(readBytes(dir / "config.dat"), before);
    }
}

TEST(CliConfig, LogLevelFollowsTheLoggingFlagsAndOptions) {
    struct Case {
        int loggingEnabled;  // -1: no config.dat
        int verboseLogging;
        Args options;
        bool everyLine;
    };
    // The full log needs both flags to be exactly 1: the pair 1/2 gives the short one. --log
    // replaces only the first flag, so it yields each line with a stored 0/1 but not with 0/0,
    // whereas --verbose is enough by itself. --no-config drops a stored 1/1.
    const Case cases[] = {
        {-1, 0, {}, false},
        {0, 0, {}, false},
        {1, 1, {}, true},
        {1, 0, {}, false},
        {1, 2, {}, false},
        {0, 1, {}, false},
        {1, 1, {"--no-log"}, false},
        {0, 1, {"--log"}, true},
        {0, 0, {"--log"}, false},
        {0, 0, {"--verbose"}, true},
        {1, 1, {"--no-config"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.loggingEnabled) + "/" + std::to_string(c.verboseLogging) +
                     " " + commandLine(c.options));
        TempDir dir;
        // With -1 no config.dat is written, and the last check of the loop then makes sure that
        // the run did not create one.
        if (c.loggingEnabled >= 0) {
            Settings stored;
            stored.loggingEnabled = c.loggingEnabled;
            stored.verboseLogging = c.verboseLogging;
            ASSERT_TRUE(saveSettings(stored, dir / "config.dat").ok);
        }
        writeFullFile(dir / "in.dcm");
        Args args = c.options;
        args.insert(args.end(), {"--single-file", "in.dcm", "out.dcm"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::vector<std::string> log = logTexts(dir);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "1 of 1 Files anonymized.");
        if (c.everyLine) {
            EXPECT_TRUE(contains(log, "Start anonymizing of 1 files"));
            EXPECT_TRUE(contains(log, "INF: Start to process the file."));
            EXPECT_TRUE(contains(log, "Process file(s) ... 1/1 (errors: 0)"));
        } else {
            // The short log of a run without failures consists of the summary alone.
            EXPECT_EQ(log.size(), 1u);
        }
        // Only --verbose prints the lines; a verbose config.dat affects the log alone.
        const bool printed = contains(c.options, "--verbose");
        // Compares two truth values, so it demands both directions: the bare summary without
        // --verbose, and more than that with it.
        EXPECT_EQ(run.out == "1 of 1 Files anonymized.\n", !printed) << run.out;
        EXPECT_EQ(fs::exists(dir / "config.dat"), c.loggingEnabled >= 0);
    }
}

TEST(CliConfig, UnreadableConfigDatIsAUsageErrorUnlessIgnored) {
    TempDir dir;
    // A folder of this name cannot be read by any user, whereas a file without read permission
    // could still be read by root, under whom the test may run.
    fs::create_directory(dir / "config.dat");  // cannot be read as a file
    writePatientFile(dir / "in/a.dcm", "P1");
    const CliRun refused = runCli(dir, {"in", "out"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("config.dat"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(dir / "out"));

    // Runs in the same folder, with the unreadable config.dat still there. The refused run left no
    // "out", so the output found below is this run's.
    const CliRun ignored = runCli(dir, {"--no-config", "in", "out"});
    EXPECT_EQ(ignored.exitCode, 0) << ignored.err;
    EXPECT_TRUE(fs::exists(dir / "out/a.dcm"));
}

TEST(CliConfig, ObscurionConfIsReadAsWrittenAndALineItCannotReadIsAUsageError) {
    TempDir dir;
    writePatientFile(dir / "in/x/a.dcm", "P1");
    const std::string bad = "keep_subfolders = Yes  # keep them\nmapping_file: 1\n";
    writeBytes(dir / "obscurion.conf", bad);
    const CliRun refused = runCli(dir, {"in", "out"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err.rfind("obscurion-cli: obscurion.conf, line 2: 'mapping_file: 1'", 0), 0u)
        << refused.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "Obscurion.log"));
    EXPECT_EQ(readBytes(dir / "obscurion.conf"), bad);

    // The same setting with a UTF-8 byte order mark in front and a carriage return at the end must
    // be accepted. The last hexadecimal escape ends at the "k" because that is no hexadecimal
    // digit; a key beginning with a letter from a to f would be drawn into it.
    writeBytes(dir / "obscurion.conf", "\xEF\xBB\xBFkeep_subfolders = Yes  # keep them\r\n");
    const CliRun kept = runCli(dir, {"in", "out"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_TRUE(fs::exists(dir / "out/x/a.dcm"));
}

TEST(CliConfig, AnExistingInputSaysWhetherItIsAFolderWhateverConfigDatsSingleFileFlagSays) {
    struct Case {
        int singleFile;  // config.dat's flag; -1: no config.dat
        Args args;
        int exitCode;
        const char* summary;
        const char* output;  // written, if not empty
    };
    const Case cases[] = {
        {1, {"in", "out"}, 0, "2 of 2 Files anonymized.", "out/b.dcm"},
        {0, {"in.dcm", "out.dcm"}, 0, "1 of 1 Files anonymized.", "out.dcm"},
        {-1, {"in.dcm", "out.dcm"}, 0, "1 of 1 Files anonymized.", "out.dcm"},
        {1, {"--folder", "in", "out"}, 0, "2 of 2 Files anonymized.", "out/b.dcm"},
        {0, {"--single-file", "in.dcm", "out.dcm"}, 0, "1 of 1 Files anonymized.", "out.dcm"},
        // An input that is not there is a usage error, whatever the flag.
        {1, {"missing", "out"}, 2, "", ""},
        {0, {"missing", "out"}, 2, "", ""},
        {1, {"--folder", "missing", "out"}, 2, "", ""},
    };
    // The flag stored in config.dat contradicts the input in the first two cases, and the input
    // wins: a folder is processed as a folder although the flag says single file, and the other
    // way round.
    for (const Case& c : cases) {
        SCOPED_TRACE("singleFile " + std::to_string(c.singleFile) + ": " + commandLine(c.args));
        TempDir dir;
        if (c.singleFile >= 0) {
            Settings stored;
            stored.singleFile = c.singleFile;
            ASSERT_TRUE(saveSettings(stored, dir / "config.dat").ok);
        }
        writePatientFile(dir / "in/a.dcm", "P1");
        // With the default settings the file from the nested folder ends up directly in the output
        // folder, which is why out/b.dcm is expected. It also proves that the run went through the
        // folders below "in".
        writePatientFile(dir / "in/deeper/b.dcm", "P2");
        writePatientFile(dir / "in.dcm", "P3");
        const CliRun run = runCli(dir, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // A refused command prints nothing on standard output, not even an empty line, so its
        // empty summary stands for empty output.
        EXPECT_EQ(run.out, *c.summary ? std::string(c.summary) + "\n" : std::string());
        if (*c.output) {
            EXPECT_TRUE(fs::is_regular_file(dir / c.output));
        }
    }
}

TEST(CliConfig, AnObscurionConfThatOthersMayWriteIsRefusedAndNothingRuns) {
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    // It would turn the profile off.
    writeBytes(dir / "obscurion.conf", "basic_profile = 0\n");
    // Sets the mode explicitly, because the mode of a newly written file depends on the umask.
    // 0664 differs from the accepted 0644 below only in the group's right to write.
    ASSERT_EQ(::chmod((dir / "obscurion.conf").c_str(), 0664), 0);
    // The option asks for the opposite of what the file says, and yet the file is refused and not
    // merely overridden.
    const CliRun refused = runCli(dir, {"--basic-profile", "in", "out"});
    EXPECT_EQ(refused.exitCode, 2);
    // Compares all of standard error, so nothing else may be reported besides the refusal.
    EXPECT_EQ(refused.err,
              "obscurion-cli: obscurion.conf may be written by other users; settings are read "
              "only from a file that its owner alone may write (chmod go-w).\n");
    EXPECT_TRUE(refused.out.empty()) << refused.out;
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "Obscurion.log"));

    ASSERT_EQ(::chmod((dir / "obscurion.conf").c_str(), 0644), 0);
    // The same file is now read and keeps the profile off, so the output has its input's name and
    // not a new UID.
    const CliRun kept = runCli(dir, {"in", "out"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_TRUE(fs::exists(dir / "out/a.dcm"));
}

// A mistyped input, a folder or a file: a usage error that names it, exit
// 2, nothing run and nothing logged.
TEST(CliUsage, AnInputThatDoesNotExistIsAUsageErrorNamingIt) {
    for (const Args& args :
         {Args{"nowhere", "out"}, Args{"--single-file", "missing.dcm", "out.dcm"},
          Args{"missing.dcm", "out"}}) {
        SCOPED_TRACE(commandLine(args));
        TempDir dir;
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 2);
        // The input is the last argument but one in each of the cases, with or without an option
        // in front of it.
        const std::string input = args[args.size() - 2];
        EXPECT_NE(run.err.find("The input '" + input + "' does not exist."), std::string::npos)
            << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(fs::exists(dir / "Obscurion.log"));
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

TEST(CliRun, NothingToAnonymizeExitsOne) {
    struct Case {
        Args args;
        std::string summary;
        std::string error;
    };
    const Case cases[] = {
        {{"in", "out"}, "0 of 0 Files anonymized.", "Input contains no file(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandLine(c.args));
        TempDir dir;
        // The input exists and has only empty folders in it, so it passes the check for a missing
        // input and the run starts. That is why it ends with 1 and writes its summary to the log,
        // whereas a missing input ends with 2 and no log.
        fs::create_directories(dir / "in/empty/deeper");
        const CliRun run = runCli(dir, c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, c.summary + "\n");
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(logTexts(dir), std::vector<std::string>{c.summary});
        EXPECT_FALSE(fs::exists(dir / "out.dcm"));
    }
}

// Keeps Obscurion.log locked, which holds the program's worker at its first
// log line, until released.
class LogLock {
  public:
    // Opening for appending creates a missing log and leaves an existing one as it is, so the lock
    // can be taken before the program has written its first line. locked() tells whether the file
    // could be opened and locked.
    explicit LogLock(const fs::path& log) : file_(std::fopen(log.c_str(), "a")) {
        if (file_) locked_ = obscurion::platform::lockFile(file_);
    }
    ~LogLock() { release(); }
    bool locked() const { return locked_; }
    // May be called early and again by the destructor: the cleared pointer makes the second call
    // do nothing. locked() keeps its answer after the release, as it reports whether the lock was
    // obtained and not whether it is still held.
    void release() {
        if (!file_) return;
        obscurion::platform::unlockFile(file_);
        std::fclose(file_);
        file_ = nullptr;
    }

  private:
    std::FILE* file_ = nullptr;
    bool locked_ = false;
};

// A shell command whose standard output is read line by line while it runs, which runCli cannot
// do, as it waits for the end. The destructor waits for the command to finish, so whatever holds
// the command up has to be released before it.
class Pipe {
  public:
    explicit Pipe(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
    ~Pipe() {
        if (pipe_) pclose(pipe_);
    }
    bool open() const { return pipe_ != nullptr; }
    // The next line without its line break; false at the end.
    bool readLine(std::string& line) {
        // Waits until a line or the end of the output arrives. A line of more than 4095 characters
        // would come in several pieces, each returned as a line; only the last piece has a line
        // feed to cut off.
        char buffer[4096];
        if (!pipe_ || !std::fgets(buffer, sizeof buffer, pipe_)) return false;
        line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return true;
    }
    // Reads until a line holding `text`; false if the output ends first.
    bool readUntil(const std::string& text, std::vector<std::string>& seen) {
        // Appends each line it reads, the matching one included, and does not clear the list.
        // Passing the same list to successive calls collects the whole output, and after a success
        // its last element is the line that matched.
        for (std::string line; readLine(line);) {
            seen.push_back(line);
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

  private:
    std::FILE* pipe_;
};

TEST(CliInterrupt, CtrlCBeforeTheFirstFileStartsNoFileAndSummarizesNone) {
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    writePatientFile(dir / "in/b.dcm", "P2");
    // The inner shell prints its process number and is then replaced by the program through exec,
    // so the number is the program's own and the signal reaches it directly. Standard error is
    // joined in because the report of the interruption has to be read from the same pipe.
    const std::string inner = "echo $$; exec " + commandLine({"--verbose", "in", "out"}) + " 2>&1";
    // The outer shell outlives the program and prints its exit code as the last line, which serves
    // both as the mark of the end and as the value to check.
    Pipe pipe("cd " + quoted(dir.str()) + " && sh -c " + quoted(inner) + "; echo \"exit=$?\"");
    // Declared after the pipe, so released before pclose waits for the program.
    LogLock lock(dir / "Obscurion.log");
    ASSERT_TRUE(pipe.open());
    ASSERT_TRUE(lock.locked());

    std::string pid;
    ASSERT_TRUE(pipe.readLine(pid));
    std::vector<std::string> seen;
    // The job has started and waits for the log; its handler is in place.
    ASSERT_TRUE(pipe.readUntil("Start anonymizing of 2 files", seen));
    std::system(("kill -INT " + pid).c_str());
    // The lock is released only after the program has reported the interruption. In the other
    // order the worker could get past its first log line and start a file before the request was
    // known.
    ASSERT_TRUE(pipe.readUntil("interrupted", seen));
    lock.release();
    ASSERT_TRUE(pipe.readUntil("exit=", seen));

    // 130 is the usual shell code for an end by Ctrl-C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(seen.back(), "exit=130");
    EXPECT_TRUE(contains(seen, "Anonymizing of 0 files finished"));
    EXPECT_EQ(countPrefix(seen, "Anonymizing of a.dcm"), 0u);
    EXPECT_EQ(countPrefix(seen, "Anonymizing of b.dcm"), 0u);
    const std::vector<std::string> log = logTexts(dir);
    EXPECT_TRUE(contains(log, "Start anonymizing of 2 files"));
    EXPECT_TRUE(contains(log, "Anonymizing of 0 files finished"));
    // The summary says the run was cancelled, and counts the files handled: none.
    ASSERT_FALSE(log.empty());
    const std::string summary = "Cancelled after 0 of 2 files: 0 anonymized, 0 failed.";
    EXPECT_EQ(log.back(), summary);
    EXPECT_TRUE(contains(seen, summary));
    EXPECT_FALSE(fs::exists(dir / "out/a.dcm"));
    EXPECT_FALSE(fs::exists(dir / "out/b.dcm"));
}

// Ctrl-C, and the system or a closed terminal asking the program to end, in
// the middle of a run: the file in hand is finished, no other is started, and
// the log and the summary count the files handled.
TEST(CliInterrupt, EndRequestsMidRunFinishTheFileInHandAndSummarizeTheFilesHandled) {
    // So many files that the run is still far from its end when the signal arrives; the checks
    // below require that at least one file was handled and at least one was not.
    constexpr int Files = 200;
    const std::string all = std::to_string(Files);
    // All three signals have to lead to the same orderly end with exit code 130, not to 143 for
    // TERM or 129 for HUP, which a shell would report had the signal itself ended the program.
    for (const char* signal : {"TERM", "HUP", "INT"}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        for (int i = 0; i < Files; ++i) {
            const std::string n = std::to_string(i);
            writePatientFile(dir / "in" / ("f" + n + ".dcm"), "P" + n);
        }
        const std::string inner =
            "echo $$; exec " + commandLine({"--verbose", "in", "out"}) + " 2>&1";
        Pipe pipe("cd " + quoted(dir.str()) + " && sh -c " + quoted(inner) + "; echo \"exit=$?\"");
        // The worker waits for the log at each line while the test holds it.
        std::optional<LogLock> lock(std::in_place, dir / "Obscurion.log");
        ASSERT_TRUE(pipe.open());
        ASSERT_TRUE(lock->locked());
        std::string pid;
        ASSERT_TRUE(pipe.readLine(pid));
        std::vector<std::string> seen;
        // The job has started (the handlers are in place) and waits for the log.
        ASSERT_TRUE(pipe.readUntil("Start anonymizing of " + all + " files", seen));

        // Let the worker on a few lines at a time until a file is done: it is
        // then held at its next line, far from the end of the run.
        auto handled = [&] {
            // Reads the log file and not the pipe, so it never waits for more output. The "f" in
            // the searched beginning picks the lines of single files: the closing line has a
            // number in that place.
            const std::vector<std::string> log = logTexts(dir);
            return std::count_if(log.begin(), log.end(), [](const std::string& l) {
                return l.rfind("Anonymizing of f", 0) == 0 &&
                       (l.ends_with(" ended successfully") || l.ends_with(" failed"));
            });
        };
        // Bounds the loop: if no file is finished within a minute, the assertion behind it fails
        // the test and the loop does not run for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (handled() == 0 && std::chrono::steady_clock::now() < deadline) {
            // Between this release and the new lock the worker can write some lines. How many is
            // left to chance, which is why the loop looks at the log after each round.
            lock.reset();
            lock.emplace(dir / "Obscurion.log");
            ASSERT_TRUE(lock->locked());
        }
        ASSERT_GE(handled(), 1);
        // Makes sure of the test's premise that the run is still under way. A signal sent after
        // its end would prove nothing.
        ASSERT_FALSE(contains(logTexts(dir), "Anonymizing of " + all + " files finished"));

        std::system(("kill -" + std::string(signal) + " " + pid).c_str());
        ASSERT_TRUE(pipe.readUntil("interrupted", seen)) << seen.back();
        // Only now may the worker go on, with the request already known to the program. Reading on
        // to the exit line also keeps the pipe from filling up, which would block the program.
        lock.reset();
        ASSERT_TRUE(pipe.readUntil("exit=", seen));
        EXPECT_EQ(seen.back(), "exit=130");

        const std::vector<std::string> log = logTexts(dir);
        // The names of the files anonymized, from their lines.
        const std::string prefix = "Anonymizing of ";
        const std::string suffix = " ended successfully";
        std::set<std::string> done;
        for (const std::string& line : log) {
            if (line.rfind(prefix, 0) != 0 || !line.ends_with(suffix)) continue;
            // Cuts the name out between the two fixed parts. "Anonymizing of f7.dcm ended
            // successfully" has 40 characters; without the 15 in front and the 19 behind, 6 are
            // left: "f7.dcm".
            done.insert(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
        }
        const auto count = static_cast<int>(done.size());
        EXPECT_GE(count, 1);
        EXPECT_LT(count, Files);
        EXPECT_EQ(countPrefix(log, "Anonymizing of f"), done.size());  // none failed
        const std::string handledCount = std::to_string(count);
        // As no file fails here, the number handled and the number anonymized are the same, for
        // example "Cancelled after 3 of 200 files: 3 anonymized, 0 failed."
        const std::string summary = "Cancelled after " + handledCount + " of " + all +
                                    " files: " + handledCount + " anonymized, 0 failed.";
        EXPECT_TRUE(contains(log, "Anonymizing of " + handledCount + " files finished"));
        EXPECT_EQ(countPrefix(log, "Anonymizing of " + all + " files"), 0u);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), summary);
        EXPECT_TRUE(contains(seen, summary));

        // Exactly the files handled were written, each of them whole.
        std::set<std::string> written;
        for (const auto& entry : fs::directory_iterator(dir / "out")) {
            const std::string name = entry.path().filename().string();
            written.insert(name);
            // A file under a temporary name would be an output that was begun and not finished.
            // Reading an attribute from each of the others shows that they can be opened as DICOM
            // and were anonymized.
            EXPECT_FALSE(obscurion::platform::isTemporaryName(name)) << name;
            EXPECT_EQ(attribute(entry.path(), DCM_PatientName), "Anonymized") << name;
        }
        // The outputs keep their inputs' names in this run, so the names in the folder can be
        // compared directly with those in the log, in both directions.
        EXPECT_EQ(written, done);
    }
}

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> treeBytes(const fs::path& root) {
    // The relative paths as keys make the trees of two output folders comparable, and the map's
    // order makes the result independent of the order in which the folders are read. A missing
    // root gives an empty map, so a caller has to check the size to notice it. Empty folders are
    // not recorded.
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = readBytes(entry.path());
        }
    }
    return files;
}

// The input paths of a mapping's rows (the fifth field; the test's paths
// need no quotes).
std::vector<std::string> mappedInputs(const fs::path& mapping) {
    std::vector<std::string> inputs;
    const std::vector<std::string> lines = splitLines(readBytes(mapping));
    // Starts at 1 to leave out the heading row.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view rest(lines[i]);
        // Each step removes one field with its comma: from "a,b,c,d,e,f" four steps leave "e,f",
        // and the part before the next comma is "e". An empty field works too, because its comma
        // is still there.
        for (int field = 0; field < 4; ++field) rest.remove_prefix(rest.find(',') + 1);
        inputs.emplace_back(rest.substr(0, rest.find(',')));
    }
    return inputs;
}

// Several patients in nested folders: one ID at two issuers, one file with
// an empty Patient ID, and one file that is not DICOM.
void writePatientsTree(const fs::path& in) {
    // Twelve DICOM files of one or two per study. The name a.dcm occurs in several folders, so the
    // runs over this tree need --keep-subfolders to give each file its own output. The P1 with an
    // issuer is a different patient from the P1 without one.
    const struct {
        const char* path;
        const char* id;
        const char* issuer;
        const char* study;
    } files[] = {
        {"p1/s1/a.dcm", "P1", "", "1.2.3.1"},      {"p1/s1/b.dcm", "P1", "", "1.2.3.1"},
        {"p1/s2/a.dcm", "P1", "", "1.2.3.2"},      {"p2/a.dcm", "P2", "", "1.2.3.3"},
        {"p2/deep/er/c.dcm", "P2", "", "1.2.3.3"}, {"other/a.dcm", "P1", "HOSP-B", "1.2.3.4"},
        {"p4/x.dcm", "P4", "", "1.2.3.5"},         {"p4/y.dcm", "P4", "", "1.2.3.5"},
        {"noid/a.dcm", "", "", "1.2.3.6"},         {"top.dcm", "P5", "", "1.2.3.7"},
        {"q/r/s/t.dcm", "P6", "", "1.2.3.8"},      {"q/u.dcm", "P6", "", "1.2.3.8"},
    };
    for (const auto& f : files) {
        fs::create_directories((in / f.path).parent_path());
        DicomContent content;
        content.attributes = {{DCM_PatientID, f.id},
                              {DCM_PatientName, std::string("Doe^") + (*f.id ? f.id : "Nobody")},
                              {DCM_PatientBirthDate, "19700523"},
                              {DCM_StudyInstanceUID, f.study},
                              {DCM_SeriesInstanceUID, std::string(f.study) + ".1"}};
        // Files without an issuer lack the attribute altogether; they do not carry an empty one.
        if (*f.issuer) content.attributes.push_back({DCM_IssuerOfPatientID, f.issuer});
        writeDicom(in / f.path, content);
    }
    writeBytes(in / "q/notes.txt", "not a DICOM file\n");
}

TEST(CliShard, ShardRunsTogetherWriteWhatOneRunWritesAndTreatEachFileOnce) {
    TempDir dir;
    writePatientsTree(dir / "in");
    // The twelve DICOM files and notes.txt, which is counted as an input but has no output and no
    // row in the mapping.
    const std::size_t inputs = 13;
    for (const bool profile : {false, true}) {
        SCOPED_TRACE(profile ? "basic profile" : "rules alone");
        // Each option keeps the result independent of how the files are divided. Keyed IDs depend
        // on the patient and not on a running number, the kept folders separate files of the same
        // name, and with --no-dates no current date gets in that could differ between two runs.
        Args common = {"--keyed-patient-id", "--patient-id", "ANON-",
                       "--keep-subfolders",  "--no-dates",   "--log"};
        if (profile) common.push_back("--basic-profile");
        const std::string tag = profile ? "profile" : "rules";
        // The whole run and the shards go through the same options and name the same mapping file.
        // A shard adds its own suffix to that name, so the shards do not write over the whole
        // run's mapping or each other's.
        const auto run = [&](Args extra, const std::string& output) {
            Args args = common;
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"--mapping", tag + ".csv", "in", output});
            return runCli(dir, args);
        };
        const CliRun whole = run({}, "whole-" + tag);
        EXPECT_EQ(whole.exitCode, 1);  // notes.txt
        const auto expected = treeBytes(dir / ("whole-" + tag));
        ASSERT_EQ(expected.size(), inputs - 1);
        std::vector<std::string> wholeInputs = mappedInputs(dir / (tag + ".csv"));
        // The rows are compared as sorted lists, because the order in which a run or a set of
        // shards writes them does not matter.
        std::sort(wholeInputs.begin(), wholeInputs.end());
        ASSERT_EQ(wholeInputs.size(), inputs - 1);

        // A single shard has to equal the whole run. With more shards there may be some without a
        // file, so the mapping of a shard is looked for before it is read.
        for (const int count : {1, 3, 7}) {
            SCOPED_TRACE(count);
            const std::string output = "shards-" + tag + "-" + std::to_string(count);
            std::vector<std::string> shardInputs;
            int anonymized = 0;
            int total = 0;
            for (int index = 1; index <= count; ++index) {
                const std::string shard = std::to_string(index) + "/" + std::to_string(count);
                const std::string suffix =
                    "-shard-" + std::to_string(index) + "-of-" + std::to_string(count);
                const fs::path logFile = dir / ("Obscurion" + suffix + ".log");
                // The log's name holds the shard but not the set of options, so the second pass of
                // the outer loop would find the log of the first and count its lines again.
                fs::remove(logFile);
                const CliRun shardRun = run({"--shard", shard}, output);
                EXPECT_TRUE(shardRun.exitCode == 0 || shardRun.exitCode == 1) << shardRun.err;
                // Each shard logs to its own file, and counts its own files.
                // (Its failed files, each on a line of its own, and its summary.)
                const std::vector<std::string> log = splitLines(readBytes(logFile));
                ASSERT_FALSE(log.empty());
                int failedLines = 0;
                // Leaves out the last line, the summary, which is parsed below. The lines still
                // carry their 18-character stamps, because logTexts reads only the unsharded log,
                // so the comparison starts behind the stamp.
                for (std::size_t i = 0; i + 1 < log.size(); ++i)
                    failedLines += log[i].compare(18, 8, "Failed: ") == 0;
                int done = -1;
                int of = -1;
                ASSERT_EQ(
                    std::sscanf(log.back().c_str() + 18, "%d of %d Files anonymized.", &done, &of),
                    2)
                    << log.back();
                // The summary and the log must agree: "4 of 5" needs one "Failed:" line and
                // therefore a log of two lines.
                EXPECT_EQ(failedLines, of - done);
                EXPECT_EQ(log.size(), static_cast<std::size_t>(failedLines) + 1);
                anonymized += done;
                total += of;
                EXPECT_EQ(shardRun.exitCode, done == of ? 0 : 1);
                const fs::path mapping = dir / (tag + suffix + ".csv");
                if (fs::exists(mapping)) {
                    for (const std::string& input : mappedInputs(mapping))
                        shardInputs.push_back(input);
                }
            }
            // Summed over the shards, the counts have to give the whole input once. The comparison
            // of the mapped paths below shows in addition that no file was handled twice in place
            // of another.
            EXPECT_EQ(total, static_cast<int>(inputs));
            EXPECT_EQ(anonymized, static_cast<int>(inputs) - 1);
            std::sort(shardInputs.begin(), shardInputs.end());
            EXPECT_EQ(shardInputs, wholeInputs);
            // The whole tree must be equal, names and bytes. Compared as a truth value, so a
            // failure does not print the contents of the binary files.
            EXPECT_TRUE(treeBytes(dir / output) == expected);
        }
    }
    // The shards wrote none of their lines into the whole runs' log: it has
    // the line of the key the first run made, and each whole run's failed
    // file and summary.
    const std::vector<std::string> wholeLog = logTexts(dir);
    // One line for the new key and two for each of the two whole runs, 1 + 2 * 2. Later runs add
    // no key line because they share the data folder in which the first one left the key.
    EXPECT_EQ(wholeLog.size(), 5u);
    ASSERT_FALSE(wholeLog.empty());
    EXPECT_EQ(wholeLog.front(), newKeyNotice(userKeyIn(dataHomeOf(dir)).string()));
}

TEST(CliShard, AShardWithoutFilesEndsWellAndSaysSo) {
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    int empty = 0;
    for (const char* shard : {"1/2", "2/2"}) {
        const CliRun run = runCli(dir, {"--keyed-patient-id", "--shard", shard, "in", "out"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // One file divided into two shards leaves one shard empty, and the test does not assume
        // which. Unlike an input folder without files, an empty shard ends with 0 and without a
        // message.
        if (run.out == "0 of 0 Files anonymized.\n") {
            ++empty;
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.out, "1 of 1 Files anonymized.\n");
        }
    }
    EXPECT_EQ(empty, 1);
    EXPECT_TRUE(fs::exists(dir / "out/a.dcm"));
}

TEST(CliShard, ShardValuesAndCombinationsThatCannotWorkAreUsageErrors) {
    const struct {
        Args args;
        std::string shown;
    } cases[] = {
        {{"--shard", "1/3", "--single-file"}, "--shard and --single-file exclude each other"},
        {{"--shard", "1/3"}, "--shard needs --keyed-patient-id (or --no-increment-patient-id)"},
        {{"--shard", "1/3", "--keyed-patient-id", "--no-keyed-patient-id"}, "--shard needs"},
    };
    std::vector<std::pair<Args, std::string>> all;
    for (const char* value : {"0/3", "4/3", "3", "1/0", "1/10001", "-1/3", "+1/3", "1/3x", " 1/3",
                              "1/3/3", "01/099999", ""}) {
        // The values cover a K of 0, a K above N, an N of 0 or above 10000, signs, blanks and
        // surplus characters. The message repeats the value as it was given, so each case checks
        // its own text.
        all.push_back(
            {{"--keyed-patient-id", "--shard", value},
             "--shard takes K/N with 1 <= K <= N <= 10000, not '" + std::string(value) + "'"});
    }
    for (const auto& c : cases) all.push_back({c.args, c.shown});
    for (const auto& [options, shown] : all) {
        SCOPED_TRACE(commandLine(options));
        TempDir dir;
        writePatientFile(dir / "in/a.dcm", "P1");
        Args args = options;
        args.insert(args.end(), {"in", "out"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(shown), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
        // Neither possible place has a key, so the arguments are checked before a key is made.
        EXPECT_FALSE(fs::exists(dir / "obscurion.key"));
        EXPECT_FALSE(fs::exists(userKeyIn(dataHomeOf(dir))));
    }

    // The values that work: a shard of the numbering's fixed ID, and the largest count.
    const Args good[] = {{"--shard", "1/1", "--no-increment-patient-id"},
                         {"--shard", "10000/10000", "--keyed-patient-id"}};
    for (const Args& options : good) {
        SCOPED_TRACE(commandLine(options));
        TempDir dir;
        writePatientFile(dir / "in/a.dcm", "P1");
        Args args = options;
        args.insert(args.end(), {"--log", "in", "out"});
        const CliRun run = runCli(dir, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The log's name is built from the two parts of the value around the slash: "10000/10000"
        // gives "Obscurion-shard-10000-of-10000.log". The last shard of so many may have no file
        // and has to write its log all the same.
        EXPECT_EQ(
            fs::exists(dir / ("Obscurion-shard-" + options[1].substr(0, options[1].find('/')) +
                              "-of-" + options[1].substr(options[1].find('/') + 1) + ".log")),
            true);
    }
}

// The new Patient IDs a run in `dir` gives the patients tree's files.
std::map<std::string, std::string> keyedIds(const TempDir& dir) {
    writePatientsTree(dir / "in");
    const CliRun run = runCli(
        dir, {"--keyed-patient-id", "--patient-id", "ANON-", "--keep-subfolders", "in", "out"});
    EXPECT_EQ(run.exitCode, 1) << run.err;  // notes.txt
    std::map<std::string, std::string> ids;
    // Goes by the relative paths of the outputs, which are the same in each working folder, so the
    // maps of two runs can be compared as a whole.
    for (const auto& [path, bytes] : treeBytes(dir / "out")) {
        ids[path] = attribute(dir / "out" / path, DCM_PatientID);
    }
    return ids;
}

TEST(CliKeyed, TheKeyGivesAPatientOneIdInEveryWorkingFolder) {
    TempDir first;
    TempDir second;
    TempDir other;
    const auto ids = keyedIds(first);
    const fs::path key = userKeyIn(dataHomeOf(first));
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A working folder that holds the key uses it, whoever runs there.
    fs::copy_file(key, second / "obscurion.key");
    // Equal IDs in another working folder show that they depend on the key and the patient alone.
    // The third folder below gets a key of its own, and its keyed IDs have to differ.
    EXPECT_EQ(keyedIds(second), ids);
    const auto others = keyedIds(other);

    ASSERT_EQ(ids.size(), 12u);
    const std::string p1 = ids.at("p1/s1/a.dcm");
    // The five characters of "ANON-" and a code of 14 characters.
    EXPECT_EQ(p1.size(), 5u + 14u);
    EXPECT_EQ(p1.rfind("ANON-", 0), 0u);
    // The code uses the digits and the capital letters without I, L, O and U. The search starts at
    // 5 because the prefix itself has characters outside this set.
    EXPECT_EQ(p1.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 5), std::string::npos);
    EXPECT_EQ(ids.at("p1/s2/a.dcm"), p1);
    EXPECT_NE(ids.at("other/a.dcm"), p1);  // P1 of another issuer
    EXPECT_NE(ids.at("p2/a.dcm"), p1);
    EXPECT_EQ(ids.at("noid/a.dcm"), "ANON-");  // numbered: the first gets the field's value
    EXPECT_NE(others.at("p1/s1/a.dcm"), p1);
    EXPECT_EQ(others.at("noid/a.dcm"), "ANON-");

    // The prefix must leave room for the code in a Patient ID's 64 characters.
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    // 51 characters and the code's 14 make 65, one more than a Patient ID may have; 50 would just
    // fit.
    const CliRun longPrefix =
        runCli(dir, {"--keyed-patient-id", "--patient-id", std::string(51, 'X'), "in", "out"});
    EXPECT_EQ(longPrefix.exitCode, 1);
    EXPECT_NE(longPrefix.err.find("too long to lead keyed Patient IDs (at most 50 characters)"),
              std::string::npos)
        << longPrefix.err;
    EXPECT_FALSE(fs::exists(dir / "out/a.dcm"));
    // obscurion.conf switches it on as well, and --no-keyed-patient-id off.
    writeBytes(dir / "obscurion.conf", "keyed_patient_id = 1\n");
    EXPECT_EQ(runCli(dir, {"--patient-id", "K", "in", "out"}).exitCode, 0);
    EXPECT_EQ(attribute(dir / "out/a.dcm", DCM_PatientID).size(), 15u);
    // --overwrite is needed because the run before left an out/a.dcm, which would otherwise stay
    // in place with its keyed ID and be read by the next check.
    EXPECT_EQ(runCli(dir, {"--no-keyed-patient-id", "--overwrite", "in", "out"}).exitCode, 0);
    EXPECT_EQ(attribute(dir / "out/a.dcm", DCM_PatientID), "0000001");
}

// Two files of two patients, the same in every working folder they are
// copied to.
const fs::path& profileInput() {
    // Written once per test process and then copied, so that all the working folders hold the same
    // bytes and different output names can only stem from different keys. The folder has to be
    // declared before the flag, whose initialiser writes into it.
    static const TempDir source;
    static const bool written = [] {
        writePatientFile(source / "in/a.dcm", "P1");
        writePatientFile(source / "in/deeper/b.dcm", "P2");
        return true;
    }();
    (void)written;
    return source.path();
}

// The names of the outputs of a profile run over profileInput() in `dir`:
// each is its new SOP Instance UID, so equal names are equal new UIDs.
std::set<std::string> profileOutputs(const TempDir& dir, const fs::path& dataHome,
                                     const Args& options = {}) {
    // Needs a folder in which no earlier run has left outputs, as exactly two are expected below.
    // Files added to the folder afterwards are the caller's and do not change profileInput().
    fs::copy(profileInput() / "in", dir / "in", fs::copy_options::recursive);
    Args args = options;
    args.insert(args.end(), {"--basic-profile", "in", "out"});
    const CliRun run = runCli(dir, args, dataHome);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 2u);
    return names;
}

// The expected text is taken from newKeyNotice, so these checks follow a change of its wording;
// only the searches for "A new key" depend on its first words.
std::string noticeOf(const fs::path& key) { return newKeyNotice(key.string()); }

// One key per user: runs from two working folders give the same new UIDs
// from the one key in the user's data folder, and only the run that made
// it says so, on standard error and in the log at its default level.
TEST(CliKey, RunsFromTwoWorkingFoldersShareTheUsersOneKey) {
    TempDir user;
    TempDir first;
    TempDir second;
    const fs::path dataHome = user / "data";
    const fs::path key = userKeyIn(dataHome);
    const std::string notice = "obscurion-cli: " + noticeOf(key);

    // The data folder does not exist yet. The run has to create it and the folder below it, both
    // open to their owner alone, and a key file that its owner alone can read and write.
    const auto outputs = profileOutputs(first, dataHome);
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& folder : {dataHome, key.parent_path()}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all)
            << folder;
    }
    // The second run starts in a folder that has neither a key nor anything else of the first.
    // Equal output names mean equal new UIDs, so it used the same key.
    EXPECT_EQ(profileOutputs(second, dataHome), outputs);
    for (const TempDir* dir : {&first, &second}) {
        EXPECT_FALSE(fs::exists(*dir / "obscurion.key"));
    }
    // The key is the only entry in its folder, so making it left no other file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()),
              1);

    // The first run's lines; the second run found the key and said nothing.
    writePatientFile(second / "in/c.dcm", "P3");
    // A further run in the second folder, called directly because profileOutputs does not return
    // the messages. The outputs of the earlier run are there already, hence --overwrite.
    const CliRun again = runCli(second, {"--basic-profile", "--overwrite", "in", "out"}, dataHome);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err.find("A new key"), std::string::npos) << again.err;
    EXPECT_EQ(countPrefix(logTexts(second), noticeOf(key)), 0u);
    const std::vector<std::string> log = logTexts(first);
    EXPECT_EQ(countPrefix(log, noticeOf(key)), 1u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), noticeOf(key));  // before the run starts

    // Another user (another data folder) has another key, and other UIDs.
    TempDir third;
    EXPECT_NE(profileOutputs(third, user / "other"), outputs);
}

TEST(CliKey, TheNewKeyLineIsSaidOnceOnStandardErrorOnlyWhenTheKeyIsMade) {
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    const fs::path key = userKeyIn(dataHomeOf(dir));
    const std::string notice = "obscurion-cli: " + noticeOf(key);
    const CliRun made = runCli(dir, {"--basic-profile", "in", "out"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(countPrefix(splitLines(made.err), notice), 1u) << made.err;
    EXPECT_EQ(made.out.find("A new key"), std::string::npos) << made.out;
    // Without the profile nor keyed IDs no key is needed, and none is made.
    TempDir plain;
    writePatientFile(plain / "in/a.dcm", "P1");
    const CliRun without = runCli(plain, {"in", "out"});
    EXPECT_EQ(without.exitCode, 0) << without.err;
    // Not even the data folder is created when a run needs no key.
    EXPECT_FALSE(fs::exists(dataHomeOf(plain)));
    EXPECT_EQ(without.err.find("A new key"), std::string::npos) << without.err;
    // Keyed IDs make it as well.
    const CliRun keyed = runCli(plain, {"--keyed-patient-id", "--overwrite", "in", "out"});
    EXPECT_EQ(keyed.exitCode, 0) << keyed.err;
    EXPECT_EQ(countPrefix(splitLines(keyed.err),
                          "obscurion-cli: " + noticeOf(userKeyIn(dataHomeOf(plain)))),
              1u)
        << keyed.err;
}

// A key in the working folder is still used, and --key names one anywhere.
TEST(CliKey, AKeyInTheWorkingFolderOrNamedByKeyIsTheOneUsed) {
    TempDir keys;
    const fs::path named = keys / "project.key";
    std::vector<unsigned char> key;
    ASSERT_TRUE(loadOrCreateUidKey(named.string(), key).good());

    TempDir byOption;
    // The key was made by the test itself beforehand. The checks below show that a run with --key
    // leaves the user's data folder and the working folder without a key.
    const auto outputs = profileOutputs(byOption, dataHomeOf(byOption), {"--key", named.string()});
    EXPECT_FALSE(fs::exists(dataHomeOf(byOption)));
    EXPECT_FALSE(fs::exists(byOption / "obscurion.key"));

    TempDir inFolder;
    fs::copy_file(named, inFolder / "obscurion.key");
    // The same key under the working folder's fixed name has to give the same UIDs as when it was
    // named by the option.
    EXPECT_EQ(profileOutputs(inFolder, dataHomeOf(inFolder)), outputs);
    EXPECT_FALSE(fs::exists(dataHomeOf(inFolder)));

    // --key overrides the working folder's, and makes a key that is missing.
    TempDir both;
    fs::copy_file(named, both / "obscurion.key");
    const fs::path fresh = keys / "fresh.key";
    // Two keys compete here: the copied one in the working folder and a named one that does not
    // exist yet. Other names than before show that the named one won, and the file found below
    // that it was made.
    const auto other = profileOutputs(both, dataHomeOf(both), {"--key", fresh.string()});
    EXPECT_NE(other, outputs);
    ASSERT_TRUE(fs::exists(fresh));
    // Writes to another output folder, since the first is already filled. The key exists by now,
    // so the run must not announce a new one.
    const CliRun rerun = runCli(both, {"--key", fresh.string(), "--basic-profile", "in", "out2"});
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    EXPECT_EQ(rerun.err.find("A new key"), std::string::npos) << rerun.err;

    // A named key's folder is never made: a mistyped name fails the run.
    TempDir dir;
    writePatientFile(dir / "in/a.dcm", "P1");
    const std::string missing = (dir / "no-such-folder/my.key").string();
    const CliRun refused = runCli(dir, {"--key", missing, "--basic-profile", "in", "out"});
    // A key that cannot be made fails the run with 1, whereas the empty name below is a usage
    // error and ends with 2.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("The key file '" + missing + "' cannot be created."),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
    const CliRun empty = runCli(dir, {"--key", "", "--basic-profile", "in", "out"});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_NE(empty.err.find("--key needs a file name"), std::string::npos) << empty.err;
}

}  // namespace

// A log that cannot be written is said once, on standard error; the run goes on.
TEST(CliRun, ALogThatCannotBeWrittenIsSaidOnce) {
    TempDir dir;
    writePatientFile(dir / "in" / "IMG1", "p1");
    writePatientFile(dir / "in" / "IMG2", "p2");
    fs::create_directories(dir / "Obscurion.log");  // no file can be written there
    // A folder stands where the log should be, so no line can be written, and --verbose makes the
    // run try many of them. The message may still appear only once, and the exit code stays 0
    // because both files are anonymized.
    const CliRun run = runCli(dir, {"--no-config", "--verbose", "in", "out"});
    EXPECT_EQ(run.exitCode, 0);
    const std::string said = "Can't write the log file 'Obscurion.log': Is a directory.";
    EXPECT_EQ(countPrefix(splitLines(run.err), said), 1u) << run.err;
    EXPECT_TRUE(fs::exists(dir / "out" / "IMG2"));
}
