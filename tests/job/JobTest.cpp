// The run as a whole: which files it collects and in what order, the reports
// and log lines it makes, and cancellation.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "JobTestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The names of a folder's entries in the order the file system gives them.
std::vector<std::string> enumerated(const fs::path& folder) {
    std::vector<std::string> names;
    // directory_iterator leaves out "." and "..", does not enter sub-folders and promises no
    // particular order. The result can only be compared with another enumeration of the same
    // unchanged folder, or after sorting.
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

// The names of the files a run collects from `input`, sorted.
std::vector<std::string> collectedNames(const fs::path& input) {
    // Calls collectFiles() without run(), so the list can be checked apart from any processing of
    // the files.
    RunFixture run(input.string(), "out");
    AnonymizationJob job(run.parameters);
    job.collectFiles();
    std::vector<std::string> names;
    for (const FileEntry& e : job.fileList()) names.push_back(e.name);
    // File systems enumerate differently, so only a sorted list can be compared with names written
    // out in a test.
    std::sort(names.begin(), names.end());
    return names;
}

// Codes in the order of posting, which lets a test compare the whole course of a run with one
// list. The window message number that comes with each report is dropped here.
std::vector<int> codes(const RunFixture& run) {
    std::vector<int> result;
    for (const auto& [message, report] : run.progress.reports()) result.push_back(report.code);
    return result;
}

}  // namespace

// The order inside a folder is up to the file system, so the test derives its expectation by
// walking the same tree itself instead of writing the names out. The files are all written before
// either walk, as a later change could alter the order.
TEST(JobTest, CollectsTreeDepthFirstInEnumerationOrder) {
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in / "sub" / "deeper");
    writeDicom(in / "a.dcm", patientFile("1"));
    writeDicom(in / "sub" / "b.dcm", patientFile("2"));
    writeDicom(in / "sub" / "deeper" / "c.dcm", patientFile("3"));
    writeDicom(in / "z.dcm", patientFile("4"));

    // Expected: the enumeration order of each folder, sub-folders expanded in place.
    std::vector<FileEntry> expected;
    // A std::function, not auto, because the lambda calls itself by name. A folder adds no entry
    // of its own: only its files reach the list, at the place where the folder was met.
    std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
        for (const std::string& name : enumerated(folder)) {
            if (fs::is_directory(folder / name))
                walk(folder / name);
            else
                expected.push_back({(folder / name).string(), name});
        }
    };
    walk(in);

    RunFixture run(in.string(), (dir / "out").string());
    AnonymizationJob job(run.parameters);
    job.collectFiles();
    EXPECT_EQ(job.fileList(), expected);
    // The comparison above would also hold if both lists had missed the same file. The count ties
    // them to the four files written.
    ASSERT_EQ(job.fileList().size(), 4u);

    run.run();
    const auto started = run.reportsOf(JobStarted);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].total, 4);
    // No file is being handled when the run starts, so current is -1, while total already gives
    // the number of files found.
    EXPECT_EQ(started[0].current, -1);
    EXPECT_EQ(started[0].path, in.string());
    EXPECT_EQ(run.reportsOf(JobFinished).at(0).total, 4);
}

// Neither a missing extension, a leading dot nor a size of zero keeps a file off the list. What a
// file contains is judged only when it is processed, and one that fails does not stop the others.
TEST(JobTest, ListsEveryKindOfFileAndFailsTheNonDicomOnes) {
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    writeDicom(in / "noextension", patientFile("1"));
    writeBytes(in / ".hidden", "not a dicom file at all");
    writeBytes(in / "empty.txt", "");
    fs::create_directories(dir / "out");

    RunFixture run(in.string(), (dir / "out").string());
    run.run();
    // The total counts the entries found, whatever becomes of them: 1 success and 2 failures make
    // 3.
    EXPECT_EQ(run.reportsOf(JobStarted).at(0).total, 3);
    EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
    const auto failedFiles = run.reportsOf(FileFailed);
    ASSERT_EQ(failedFiles.size(), 2u);
    for (const JobReport& r : failedFiles) {
        // FileFailed carries this fixed text and status 1. The reason for a failure comes in a
        // separate ReportError.
        EXPECT_EQ(r.text, "Anonymizing failed.");
        EXPECT_EQ(r.status, 1);
    }
}

// Each input here leads to an empty list. Such a run still ends in the normal way, with one
// JobFinished and a closing log line.
TEST(JobTest, InputsWithoutFiles) {
    TempDir dir;
    fs::create_directories(dir / "emptytree" / "a" / "b");
    fs::create_directories(dir / "emptyfolder");
    writeBytes(dir / "afile", "x");
    struct Case {
        std::string input;
        // Texts of the error reports in the order posted. The empty path gives its own error first
        // and then the general one, so the first does not end the checks.
        std::vector<std::string> errors;
    } cases[] = {
        {"", {"Input parameter empty", "Input contains no file(s)"}},
        {(dir / "emptytree").string(), {"Input contains no file(s)"}},
        {(dir / "emptyfolder").string(), {"Input contains no file(s)"}},
        {(dir / "missing").string(), {"Input contains no file(s)"}},
        {(dir / "afile").string(),
         {"Input contains no file(s)"}},  // a file without single-file mode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RunFixture run(c.input, dir.str());
        run.run();
        EXPECT_EQ(run.textsOf(ReportError), c.errors);
        // A run that finds nothing posts JobFinished without a JobStarted before it, so a receiver
        // must not count on the two coming in pairs.
        EXPECT_TRUE(run.reportsOf(JobStarted).empty());
        const auto finished = run.reportsOf(JobFinished);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].total, 0);
        for (const JobReport& r : run.reportsOf(ReportError)) EXPECT_EQ(r.status, 1);
        EXPECT_EQ(run.logTexts().back(), "Anonymizing of 0 files finished");
    }
}

// In single-file mode the path is listed as given, without a look at whether it exists. The run
// therefore starts with a total of 1, and the missing file shows up only as a load failure.
TEST(JobTest, SingleFileModeWithMissingFileFailsOnLoad) {
    TempDir dir;
    const std::string missing = (dir / "nothere.dcm").string();
    RunFixture run(missing, (dir / "out.dcm").string());
    run.parameters.singleFile = 1;
    run.run();
    // The reason (ReportError) comes before the verdict (FileFailed), and both lie between the
    // reports that open and close the run.
    EXPECT_EQ(codes(run), (std::vector<int>{JobStarted, ReportError, FileFailed, JobFinished}));
    const auto error = run.reportsOf(ReportError).at(0);
    EXPECT_EQ(error.name, missing);
    EXPECT_EQ(error.total, 1);
    EXPECT_EQ(error.current, 1);
    // The status comes from the failed load, so this test asks only that it is not 0.
    // LoadFailuresCarryDcmtksTextAndCode compares the exact value.
    EXPECT_NE(error.status, 0);
    EXPECT_FALSE(error.text.empty());
    EXPECT_EQ(run.reportsOf(JobFinished).at(0).total, 1);
    // The log names the full path in single-file mode.
    const auto log = run.logTexts();
    EXPECT_NE(std::find(log.begin(), log.end(), "Anonymizing of " + missing + " failed"),
              log.end());
}

// Each file is loaded once by DCMTK directly and once through a run, and the two answers are
// compared. The expected texts are not written out, so the test does not hang on DCMTK's wording.
TEST(JobTest, LoadFailuresCarryDcmtksTextAndCode) {
    TempDir dir;
    // A folder with a file's name, to see that single-file mode passes on DCMTK's answer for it as
    // well.
    fs::create_directories(dir / "folder.dcm");
    writeBytes(dir / "truncated.dcm", std::string(128, '\0') + "DICM\x02\x00");
    // Without a preamble: Specific Character Set of 10 bytes, 3 of them there,
    // explicit and implicit.
    writeBytes(dir / "explicit.dcm", std::string("\x08\x00\x05\x00"
                                                 "CS\x0a\x00ISO",
                                                 11));
    // The length 11 must be given because the bytes contain NULs, at which a plain literal would
    // end. Both files hold 4 bytes of tag, 4 that announce the value and 3 of the value. The
    // explicit form spends its middle 4 on the letters CS and a 16-bit length, the implicit form
    // on a 32-bit length.
    writeBytes(dir / "implicit.dcm", std::string("\x08\x00\x05\x00\x0a\x00\x00\x00ISO", 11));
    for (const std::string name :
         {"missing.dcm", "folder.dcm", "truncated.dcm", "explicit.dcm", "implicit.dcm"}) {
        SCOPED_TRACE(name);
        DcmFileFormat probe;
        const OFCondition expected = probe.loadFile((dir / name).c_str());
        // If DCMTK accepted the file, there would be no failure to compare, so the case stops
        // here.
        ASSERT_TRUE(expected.bad());
        RunFixture run((dir / name).string(), (dir / "out").string());
        run.parameters.singleFile = 1;
        run.run();
        const auto errors = run.reportsOf(ReportError);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, expected.text());
        EXPECT_EQ(errors[0].status, expected.code());
        EXPECT_EQ(run.textsOf(FileFailed), std::vector<std::string>{"Anonymizing failed."});
        // A file that does not load posts no info report, as its processing does not begin.
        EXPECT_TRUE(run.reportsOf(ReportInfo).empty());
    }
}

// What does not begin as DICOM at all (no "DICM" after a preamble, no data
// set's first element) fails in plain words, not in DCMTK's.
TEST(JobTest, WhatIsNoDicomFileAtAllFailsAsNotADicomFile) {
    const struct {
        const char* name;
        // A std::string, so that a case can hold NULs. The PNG start needs its length of 16 (8
        // bytes of signature, 4 of chunk length, 4 of chunk type), and its padding brings it to
        // 216 bytes. That and the 300 bytes of garbage reach past offset 128, where "DICM" would
        // stand; the 2 bytes of short.dcm do not even fill a tag.
        std::string bytes;
    } cases[] = {
        {"a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + std::string(200, '\0')},
        {"notes.txt", "not a DICOM file\n"},
        {"text.dcm", "This is a letter to the patient.\n"},
        {"garbage.dcm", std::string(300, '\x7f')},
        {"empty.dcm", ""},
        {"short.dcm", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBytes(dir / c.name, c.bytes);
        DcmFileFormat probe;
        // DCMTK refuses these files too, so the plain text below takes the place of a DCMTK error
        // and does not turn away anything DCMTK would have read.
        ASSERT_TRUE(probe.loadFile((dir / c.name).c_str()).bad());
        RunFixture run((dir / c.name).string(), (dir / "out").string());
        run.parameters.singleFile = 1;
        run.run();
        EXPECT_EQ(run.textsOf(ReportError), std::vector<std::string>{"Not a DICOM file."});
        EXPECT_EQ(run.textsOf(FileFailed), std::vector<std::string>{"Anonymizing failed."});
    }
}

// Opening a pipe for reading waits until someone opens it for writing, and nobody does here. A run
// that opened it like a normal file would hang this test instead of failing it.
TEST(JobTest, PipeInTheTreeFailsInsteadOfBlocking) {
    TempDir dir;
    fs::create_directories(dir / "in");
    ASSERT_EQ(::mkfifo((dir / "in" / "pipe").c_str(), 0600), 0);
    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.run();
    EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
    // The pipe is listed as an entry and fails with one reason, so it is neither passed over in
    // silence nor reported twice.
    EXPECT_EQ(run.reportsOf(ReportError).size(), 1u);
}

TEST(JobTest, PatientCheckLooksAtTheTopLevelOnly) {
    TempDir dir;
    struct Case {
        const char* name;
        // The first list holds the elements of the top level, the second the sequences with the
        // elements inside them.
        DicomContent content;
        // One of the two tags is enough. A file fails only when both are absent from the top
        // level, even if a sequence holds them.
        bool passes;
    } cases[] = {
        {"idOnly", {{{DCM_PatientID, "12"}}, {}}, true},
        {"nameOnly", {{{DCM_PatientName, "Doe^Jane"}}, {}}, true},
        {"neither", {{{DCM_StudyDate, "20200101"}}, {}}, false},
        {"onlyInSequence",
         {{{DCM_StudyDate, "20200101"}},
          {{DCM_ReferencedPatientSequence, {{DCM_PatientID, "12"}, {DCM_PatientName, "X"}}}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeDicom(dir / c.name, c.content);
        // Each case writes to a name of its own, so the check for a missing output below cannot be
        // misled by an earlier case.
        RunFixture run((dir / c.name).string(), (dir / (std::string(c.name) + ".out")).string());
        run.parameters.singleFile = 1;
        run.run();
        if (c.passes) {
            EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
        } else {
            const auto errors = run.reportsOf(ReportError);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, "File has not the dicom tags 'patient id' & 'patient name'.");
            EXPECT_EQ(errors[0].status, 202);
            EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
            // The check comes before anything is written: a refused file leaves no output behind.
            EXPECT_FALSE(fs::exists(dir / (std::string(c.name) + ".out")));
        }
    }
}

TEST(JobTest, SuccessfulFileReportsAndLogsInOrder) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    writeDicom(dir / "in" / "one.dcm", patientFile("12"));
    RunFixture run((dir / "in").string(), (dir / "out").string());
    // These six options are switched off so that only the patient's own tags remain. That gives
    // the "2 of 5" in the log below: ID and name are changed, while the birth name, mother's birth
    // name and telephone number are not in the file.
    run.parameters.anonymizeAccessionNumber = 0;
    run.parameters.anonymizeComments = 0;
    run.parameters.anonymizePhysicians = 0;
    run.parameters.anonymizeInstitution = 0;
    run.parameters.changeBirthDate = 0;
    run.parameters.setAllDatesToCurrent = 0;
    run.run();

    const std::string target = (dir / "out" / "one.dcm").string();
    // The number beside each text is 1 for lines that open or close the run or close a file, and 9
    // for those written while a file is processed. Tags that are not found are logged with "ERR:",
    // yet the file still succeeds.
    const std::vector<std::pair<std::string, int>> expectedLog = {
        {"Start anonymizing of 1 files", 1},
        {"INF: Start to process the file.", 9},
        {"INF: Tag 'Patient ID' anonymized.", 9},
        {"INF: Tag 'Patients Name' anonymized.", 9},
        {"ERR: Can't find tag 'Patients Birth Name'.", 9},
        {"ERR: Can't find tag 'Patients Mothers Birth Name'.", 9},
        {"ERR: Can't find tag 'Patients Telephone Number'.", 9},
        {"INF: File processing ended (modified tags: 2 of 5)", 9},
        {"INF: File saved to '" + target + "'", 9},
        {"Anonymizing of one.dcm ended successfully", 1},
        {"Anonymizing of 1 files finished", 1},
    };
    EXPECT_EQ(run.log.lines(), expectedLog);

    // Each posted report carries the message number and its own total and current.
    const auto posted = run.progress.reports();
    // One report is posted for each log line. This must be an ASSERT, as the loop below relies on
    // the reports it indexes being there.
    ASSERT_EQ(posted.size(), expectedLog.size());
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const auto& [message, report] = posted[i];
        EXPECT_EQ(message, WM_REPORT_BASE + report.code);
        EXPECT_EQ(report.total, 1);
        const bool wholeRun = report.code == JobStarted || report.code == JobFinished;
        // Only the first report comes before any file. JobFinished keeps the number of the last
        // file handled, here 1, though it names no file.
        EXPECT_EQ(report.current, i == 0 ? -1 : 1);
        EXPECT_EQ(report.name, wholeRun ? "" : "one.dcm");
    }
    const JobReport saved = run.reportsOf(FileSucceeded).at(0);
    EXPECT_EQ(saved.text, "File anonymized.");
    EXPECT_EQ(saved.status, 0);
    EXPECT_EQ(saved.path, (dir / "in" / "one.dcm").string());
    // The record itself holds the last report.
    EXPECT_EQ(run.report.code, JobFinished);
}

// The log must not depend on whether somebody watches the run. The folder holds one good file and
// one bad one, so the lines for success and failure are both compared.
TEST(JobTest, WithoutProgressWindowTheSameLogIsWritten) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out1");
    fs::create_directories(dir / "out2");
    writeDicom(dir / "in" / "a.dcm", patientFile("1"));
    writeBytes(dir / "in" / "b.txt", "text");
    RunFixture with((dir / "in").string(), (dir / "out1").string());
    with.run();
    RunFixture without((dir / "in").string(), (dir / "out2").string());
    without.parameters.progressWindow = nullptr;
    without.run();
    EXPECT_TRUE(without.progress.reports().empty());
    auto stripOutput = [&](std::vector<std::string> lines) {
        for (std::string& line : lines) {
            // The output folders differ only in their last digit, and the "saved to" lines name
            // them. Erasing the 5 characters of "/out1" or "/out2" makes those lines equal.
            if (const auto at = line.find("/out"); at != std::string::npos) line.erase(at, 5);
        }
        return lines;
    };
    EXPECT_EQ(stripOutput(with.logTexts()), stripOutput(without.logTexts()));
    // The record is still filled in when there is no window to post to.
    EXPECT_EQ(without.report.code, JobFinished);
}

TEST(JobTest, CancelBeforeTheFirstFile) {
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 0; i < 3; ++i) writeDicom(dir / "in" / std::to_string(i), patientFile("1"));
    RunFixture run((dir / "in").string(), (dir / "out").string());
    // The flag is set before the run begins. The run still collects its files and posts
    // JobStarted, then handles none of the three.
    run.parameters.cancelRequested = 1;
    AnonymizationJob job(run.parameters);
    job.run();
    EXPECT_EQ(codes(run), (std::vector<int>{JobStarted, JobFinished}));
    const auto finished = run.reportsOf(JobFinished).at(0);
    EXPECT_EQ(finished.total, 0);  // the files handled
    EXPECT_EQ(finished.current, -1);
    // The output folder did not exist before, and a run that handles no file does not make it.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Sets the cancel flag while file `at` is being processed, as the progress
// window's Cancel would.
class CancellingProgress : public ProgressWindow {
  public:
    CancellingProgress(JobParameters& parameters, int at) : parameters_(parameters), at_(at) {}
    // Called from within the run, so an info report for file `at_` arrives while that file is
    // still in work. Setting the flag at that point makes the moment of cancelling exact, without
    // timing or a second thread in the test.
    void postReport(int, const JobReport& report) override {
        reports.push_back(report);
        if (report.code == ReportInfo && report.current == at_) parameters_.cancelRequested = 1;
    }
    std::vector<JobReport> reports;

  private:
    // A reference, because the flag has to be set in the very record the job was given.
    JobParameters& parameters_;
    int at_;
};

TEST(JobTest, CancelDuringAFileFinishesThatFileOnly) {
    // With loaders, files after the third are loaded ahead: they are dropped.
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        for (int i = 0; i < 10; ++i)
            writeDicom(dir / "in" / ("f" + std::to_string(i)), patientFile("1"));
        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.parameters.workers = workers;
        CancellingProgress progress(run.parameters, 3);
        // Replaces the fixture's own recorder, so the reports are read from `progress` below and
        // not through run.reportsOf().
        run.parameters.progressWindow = &progress;
        AnonymizationJob job(run.parameters);
        job.run();

        int succeeded = 0;
        for (const JobReport& r : progress.reports) {
            // Nothing may be reported about file 4 or later, even where loaders have already read
            // it.
            EXPECT_LE(r.current, 3);
            if (r.code == FileSucceeded) ++succeeded;
        }
        EXPECT_EQ(succeeded, 3);
        const JobReport& last = progress.reports.back();
        EXPECT_EQ(last.code, JobFinished);
        EXPECT_EQ(last.total, 3);  // the files handled, of the 10 found
        EXPECT_EQ(last.current, 3);
        EXPECT_EQ(job.current(), 3);
        // The distance from a folder's iterator to the end iterator counts its entries. Exactly 3
        // means that the cancelled file was finished and that no partial or temporary file
        // remains.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 3);
    }
}

TEST(JobTest, ReportOutsideTheCodesOnlyChangesTheRecord) {
    RunFixture run("in", "out");
    AnonymizationJob job(run.parameters);
    // The arguments after the code are path, name, text, status and total. A code past
    // ReportNotice is neither posted nor logged, but the record takes its values all the same.
    job.report(ReportNotice + 1, "p", "n", "t", 7, 8);
    EXPECT_TRUE(run.progress.reports().empty());
    EXPECT_TRUE(run.log.lines().empty());
    EXPECT_EQ(run.report.code, ReportNotice + 1);
    EXPECT_EQ(run.report.text, "t");
    EXPECT_EQ(run.report.status, 7);
    EXPECT_EQ(run.report.total, 8);
    // No file has been started on this job, so current still has its first value.
    EXPECT_EQ(run.report.current, -1);
}

TEST(JobTest, LinkLoopIsEnteredOnce) {
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in / "sub");
    writeDicom(in / "sub" / "a.dcm", patientFile("1"));
    fs::create_directory_symlink("..", in / "sub" / "up");      // back to in
    fs::create_directory_symlink(in / "sub", in / "again");     // sub a second way
    fs::create_symlink(in / "sub" / "a.dcm", in / "link.dcm");  // a file through a link
    // The folder `sub` can be reached as "sub" and as "again", and whichever comes first in the
    // enumeration is entered. The path of a.dcm therefore varies, but its name appears once. A
    // link to a file is an entry of its own, even though its target is listed too.
    EXPECT_EQ(collectedNames(in), (std::vector<std::string>{"a.dcm", "link.dcm"}));
}

TEST(JobTest, UnreadableFoldersAndFilesFailWithTheirReason) {
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in / "locked");
    writeDicom(in / "locked" / "hidden.dcm", patientFile("1"));
    writeDicom(in / "open.dcm", patientFile("1"));
    writeDicom(in / "unreadable.dcm", patientFile("1"));
    // Without permissions the folder cannot be listed, so hidden.dcm stays unknown to the run and
    // the folder itself takes its place in the list.
    fs::permissions(in / "locked", fs::perms::none);
    fs::permissions(in / "unreadable.dcm", fs::perms::none);
    // Root may read files whatever their mode, so the checks must run without its rights. Their
    // outcome is folded into the one bool that the lambda returns.
    EXPECT_TRUE(runUnprivileged([&] {
        // The folder is one entry, that fails without being loaded.
        if (collectedNames(in) !=
            std::vector<std::string>{"locked", "open.dcm", "unreadable.dcm"}) {
            return false;
        }

        // The probe has to load the file in here too, under the same rights as the run, or its
        // answer would not be the one to compare with.
        DcmFileFormat probe;
        const OFCondition expected = probe.loadFile((in / "unreadable.dcm").c_str());
        RunFixture single((in / "unreadable.dcm").string(), (dir / "out.dcm").string());
        single.parameters.singleFile = 1;
        single.run();
        const auto errors = single.reportsOf(ReportError);
        return expected.bad() && errors.size() == 1 && errors[0].text == expected.text() &&
               errors[0].status == expected.code() && single.reportsOf(FileFailed).size() == 1;
    }));
}
