// Where outputs go, what happens when they cannot be written, and that a
// saved file keeps its encoding and everything the rules do not treat.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "JobTestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {}  // namespace

TEST(OutputPlacementTest, FolderMode) {
    // The table shows that overwriting reaches files from before the run but not the run's own
    // outputs: in the "overwrite" case the second and third IMG1 still fail. With an earlier file
    // kept, the three compete for IMG1.bak in the same way.
    struct Case {
        const char* name;
        bool trailingSlash;
        bool overwrite;
        bool existingOutput;  // out/IMG1 exists before the run
        // Expected texts of the three save reports and the final outputs.
        std::vector<std::string> saveTexts;
        // What filesIn finds in the output folder afterwards, so a leftover of a failed save would
        // show up here.
        std::set<std::string> outputs;
        std::string img1Id;  // Patient ID in out/IMG1 afterwards
    } cases[] = {
        // clang-format off
        // The first file listed takes the name; the others fail, as FIRST's
        // output is there (only the earlier run's file may go to ".bak").
        {"noOverwrite", false, false, false,
         {"File saved to 'OUT/IMG1'", "Can't save file to 'OUT/IMG1': FIRST", "Can't save file to 'OUT/IMG1': FIRST"},
         {"IMG1"}, "0000001"},
        {"trailingSlash", true, false, false,
         {"File saved to 'OUT/IMG1'", "Can't save file to 'OUT/IMG1': FIRST", "Can't save file to 'OUT/IMG1': FIRST"},
         {"IMG1"}, "0000001"},
        {"existingOutput", false, false, true,
         {"File saved to 'OUT/IMG1.bak'", "Can't save file to 'OUT/IMG1.bak': FIRST", "Can't save file to 'OUT/IMG1.bak': FIRST"},
         {"IMG1", "IMG1.bak"}, "mine"},
        {"overwrite", false, true, true,
         {"File saved to 'OUT/IMG1'", "Can't save file to 'OUT/IMG1': FIRST", "Can't save file to 'OUT/IMG1': FIRST"},
         {"IMG1"}, "0000001"},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path in = dir / "in";
        const fs::path out = dir / "out";
        fs::create_directories(in / "a" / "b");
        fs::create_directories(in / "c");
        fs::create_directories(out);
        // Three files of one name in sub-folders, in a known list order.
        writeDicom(in / "a" / "IMG1", patientFile("p1"));
        writeDicom(in / "a" / "b" / "IMG1", patientFile("p2"));
        writeDicom(in / "c" / "IMG1", patientFile("p3"));
        // The ID "mine" marks the earlier file. Patients get numbers such as 0000001 in a run, so
        // finding "mine" afterwards means the file was left alone.
        if (c.existingOutput) writeDicom(out / "IMG1", patientFile("mine"));

        // Patients are numbered in list order, so the first file listed
        // becomes 0000001 and the last 0000003, whatever that order is.
        RunFixture run(in.string(), out.string() + (c.trailingSlash ? "/" : ""));
        // Set before run(), like the other parameters in these tests.
        run.parameters.overwriteExisting = c.overwrite;
        run.run();

        std::vector<std::string> saveTexts;
        for (const auto& [message, r] : run.progress.reports()) {
            // rfind with position 0 can match at the start only, which makes it a test for a
            // prefix. Reports about other things are skipped, and the order of the rest is kept.
            if (r.text.rfind("File saved", 0) == 0 || r.text.rfind("Can't save", 0) == 0) {
                std::string text = r.text;
                const std::string outPrefix = out.string() + "/";
                // The temporary folder's path is swapped for "OUT/" so that the table can hold
                // fixed texts. A doubled slash would remain visible as "OUT//IMG1", which is what
                // the "trailingSlash" case guards against.
                text.replace(text.find(outPrefix), outPrefix.size(), "OUT/");
                // A collision names the input whose output is in the way.
                const std::string first = run.reportsOf(FileSucceeded).at(0).path;
                const std::string collision = ": this run's output of '" + first + "' is there.";
                // The found position is kept to cut the text from there to its end. For the
                // successful save nothing is found and the text stays whole.
                if (const std::size_t at = text.find(collision); at != std::string::npos)
                    text.replace(at, std::string::npos, ": FIRST");
                saveTexts.push_back(text);
            }
        }
        // The order counts too: one success comes first and the two collisions after it.
        EXPECT_EQ(saveTexts, c.saveTexts);
        EXPECT_EQ(filesIn(out), c.outputs);
        // In "existingOutput" this is still "mine", as the run's own output went to IMG1.bak.
        EXPECT_EQ(patientIdOf(out / "IMG1"), c.img1Id);
    }
}

TEST(OutputPlacementTest, OutputFolderIsTheInputFolder) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        TempDir dir;
        const fs::path in = dir / "in";
        fs::create_directories(in / "sub");
        writeDicom(in / "top.dcm", patientFile("p1"));
        // Both files belong to patient p1, so each output gets 0000001 whichever of them is
        // handled first.
        writeDicom(in / "sub" / "deep.dcm", patientFile("p1"));
        const std::string original = readBytes(in / "top.dcm");
        RunFixture run(in.string(), in.string());
        run.parameters.overwriteExisting = overwrite;
        run.run();
        // Exactly two: the new deep.dcm in the top folder is written where inputs are read from,
        // yet it must not be taken for a third input.
        EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 2u);
        // A file of a sub-folder lands in the top folder under its name.
        EXPECT_EQ(patientIdOf(in / "deep.dcm"), "0000001");
        // The input in the sub-folder stays as it was even when overwriting, since its output has
        // a different path.
        EXPECT_EQ(patientIdOf(in / "sub" / "deep.dcm"), "p1");
        if (overwrite) {
            EXPECT_EQ(patientIdOf(in / "top.dcm"), "0000001");
            EXPECT_FALSE(fs::exists(in / "top.dcm.bak"));
        } else {
            // Comparing bytes is stricter than comparing the Patient ID: the original may not even
            // be saved again with the same content.
            EXPECT_EQ(readBytes(in / "top.dcm"), original);
            EXPECT_EQ(patientIdOf(in / "top.dcm.bak"), "0000001");
        }
    }
}

TEST(OutputPlacementTest, SingleFileMode) {
    struct Case {
        const char* name;
        bool outputIsInput;
        bool overwrite;
        // Each of these is written with the Patient ID "mine", so that it can be recognised after
        // the run.
        std::vector<std::string> existing;  // files present before the run
        // The cases follow one rule: a free name is used, a taken one is replaced when
        // overwriting, and otherwise ".bak" is added once. If that name is taken as well the save
        // fails; no further name is tried.
        std::string written;                // where the output goes; empty: the save fails
        std::string failedTarget;           // the path named by the failure
    } cases[] = {
        {"toOtherFile", false, false, {}, "out.dcm", ""},
        {"toExistingOtherFileOverwrite", false, true, {"out.dcm"}, "out.dcm", ""},
        {"toExistingOtherFileKeepsIt", false, false, {"out.dcm"}, "out.dcm.bak", ""},
        {"toExistingOtherFileAndBak", false, false, {"out.dcm", "out.dcm.bak"}, "", "out.dcm.bak"},
        {"inPlaceNoOverwrite", true, false, {}, "in.dcm.bak", ""},
        {"inPlaceNoOverwriteBakTaken", true, false, {"in.dcm.bak"}, "", "in.dcm.bak"},
        {"inPlaceOverwrite", true, true, {"in.dcm.bak"}, "in.dcm", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeDicom(dir / "in.dcm", patientFile("p1"));
        for (const std::string& name : c.existing) writeDicom(dir / name, patientFile("mine"));
        const std::string inputBytes = readBytes(dir / "in.dcm");
        const std::string input = (dir / "in.dcm").string();
        // In place, the very same string is passed for input and output.
        RunFixture run(input, c.outputIsInput ? input : (dir / "out.dcm").string());
        run.parameters.singleFile = 1;
        run.parameters.overwriteExisting = c.overwrite;
        run.run();
        if (!c.written.empty()) {
            EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
            EXPECT_EQ(patientIdOf(dir / c.written), "0000001");
            // The save is the last thing reported as information, so the text is looked for at the
            // end of the list.
            EXPECT_EQ(run.textsOf(ReportInfo).back(),
                      "File saved to '" + (dir / c.written).string() + "'");
        } else {
            // The failure names the ".bak" path, which was the last one tried, and not the output
            // path that was asked for.
            EXPECT_EQ(run.textsOf(ReportError).back(),
                      "Can't save file to '" + (dir / c.failedTarget).string() + "': File exists.");
            EXPECT_EQ(run.reportsOf(ReportError).back().status, 0);
            EXPECT_EQ(run.reportsOf(FileFailed).size(), 1u);
        }
        for (const std::string& name : c.existing) {
            // Files from before the run keep their content unless they were the target. In
            // "inPlaceOverwrite" this covers in.dcm.bak, which has to be left alone although the
            // input is replaced.
            if (name != c.written) {
                EXPECT_EQ(patientIdOf(dir / name), "mine") << name;
            }
        }
        // In each case but "inPlaceOverwrite" the input must be the same byte for byte, also when
        // the save failed.
        if (c.written != "in.dcm") {
            EXPECT_EQ(readBytes(dir / "in.dcm"), inputBytes);
        }
    }
}

TEST(OutputSavingTest, FailedSavesLeaveNothingBehind) {
    TempDir dir;
    fs::create_directories(dir / "in");
    // A file cannot replace a folder of the same name, so this save fails even though overwriting
    // is on.
    fs::create_directories(dir / "out" / "IMG1");  // a folder where the file should go
    writeDicom(dir / "in" / "IMG1", patientFile("p1"));
    // A second file that has no obstacle in the existing output folder: it shows that the failure
    // of IMG1 does not end the run.
    writeDicom(dir / "in" / "IMG2", patientFile("p1"));
    struct Case {
        const char* name;
        std::string output;
        bool overwrite;
        std::string failedTarget;
        const char* cause;  // the system's, after the target
    } cases[] = {
        {"missingOutputFolder", (dir / "missing").string(), false,
         (dir / "missing" / "IMG1").string(), "No such file or directory"},
        {"targetIsAFolder", (dir / "out").string(), true, (dir / "out" / "IMG1").string(),
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture run((dir / "in").string(), c.output);
        run.parameters.overwriteExisting = c.overwrite;
        run.run();
        const auto errors = run.textsOf(ReportError);
        const std::string expected =
            "Can't save file to '" + c.failedTarget + "': " + c.cause + ".";
        // The text is searched for among all errors rather than compared with the list, because
        // with a missing folder IMG2 fails too and adds an error of its own.
        EXPECT_NE(std::find(errors.begin(), errors.end(), expected), errors.end()) << expected;
        // Without keepSubfolders the run reports a missing output folder and does not make it.
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
    // This is the state after both cases. IMG1 is the folder made above and IMG2 the one file that
    // could be saved; a temporary file would be a third name.
    EXPECT_EQ(filesIn(dir / "out"), (std::set<std::string>{"IMG1", "IMG2"}));
    EXPECT_TRUE(fs::is_directory(dir / "out" / "IMG1"));
    // The output must not have been moved into the folder that stands in its place.
    EXPECT_TRUE(fs::is_empty(dir / "out" / "IMG1"));
}

TEST(OutputSavingTest, ReadOnlyOutputFolderFailsAndGetsNothing) {
    TempDir dir;
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    writeDicom(dir / "in" / "IMG1", patientFile("p1"));
    // Reading and entering are allowed but writing is not, so the folder can be looked into while
    // no file can be created in it.
    fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const std::string expected =
        "Can't save file to '" + (dir / "out" / "IMG1").string() + "': Permission denied.";
    // Permission bits do not hold back the root user, under which tests often run in containers,
    // so the run needs a user without that privilege. The checks are folded into the one result
    // that the function hands back.
    EXPECT_TRUE(runUnprivileged([&] {
        RunFixture run((dir / "in").string(), (dir / "out").string());
        run.run();
        const auto errors = run.textsOf(ReportError);
        return !errors.empty() && errors.back() == expected &&
               run.reportsOf(FileFailed).size() == 1;
    }));
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(OutputSavingTest, FullDiskKeepsTheOriginalWhenOverwritingInPlace) {
    TempDir dir;
    DicomContent content = patientFile("p1");
    // 256 KiB of pixels is four times the 64 KiB that the child may write to a file, so the limit
    // is hit in the middle of saving.
    content.pixelBytes = 256 * 1024;
    writeDicom(dir / "in.dcm", content);
    const std::string original = readBytes(dir / "in.dcm");

    // A child process whose files may not grow beyond 64 KiB stands for a full disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process when a file grows past its limit. Ignored, it
        // lets the write fail with "File too large" instead, an error that the run can report like
        // that of a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        // Set in the child alone, as a lowered hard limit could not be raised again by an ordinary
        // process and would bind the tests that follow.
        setrlimit(RLIMIT_FSIZE, &limit);
        RunFixture run((dir / "in.dcm").string(), (dir / "in.dcm").string());
        run.parameters.singleFile = 1;
        run.parameters.overwriteExisting = 1;
        run.run();
        const auto errors = run.textsOf(ReportError);
        const bool reported = !errors.empty() &&
                              errors.back() == "Can't save file to '" + (dir / "in.dcm").string() +
                                                   "': File too large." &&
                              run.reportsOf(FileFailed).size() == 1;
        // _exit ends the child at once, without destructors or exit handlers. The child has a copy
        // of the parent's objects, among them dir, and must not clean up what the parent still
        // uses. The verdict travels in the exit status.
        _exit(reported ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save was not reported as such";
    // The original has to be whole after a write that broke off half way, so the new content may
    // not be written straight over it.
    EXPECT_EQ(readBytes(dir / "in.dcm"), original);
    // The part that was written before the limit must be gone as well.
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
}

TEST(OutputSavingTest, RoundTripKeepsEncodingAndUntreatedData) {
    // These differ in byte order, in whether value types are written out and in compression, so a
    // save that fell back to some default encoding would fail for the others.
    const E_TransferSyntax syntaxes[] = {EXS_LittleEndianImplicit, EXS_LittleEndianExplicit,
                                         EXS_BigEndianExplicit, EXS_DeflatedLittleEndianExplicit};
    for (const E_TransferSyntax syntax : syntaxes) {
        SCOPED_TRACE(DcmXfer(syntax).getXferName());
        TempDir dir;
        DicomContent content;
        content.transferSyntax = syntax;
        // DICOM values have an even length, so an odd one needs a padding byte in the file. The
        // lengths are therefore compared between the two files further down, not with 4099.
        content.pixelBytes = 4099;  // odd, and above the read limit of 4096 bytes
        content.attributes = {{DCM_PatientID, "12"},
                              {DCM_PatientName, "Doe^John"},
                              {DCM_PatientBirthDate, "19700523"},
                              {DCM_StudyDate, "20010203"},
                              {DCM_StudyTime, "101010.5"},
                              {DCM_Modality, "CT"},
                              {DCM_SliceThickness, "1.25"},
                              {DCM_StudyInstanceUID, "1.2.3.4"},
                              {DCM_PatientAddress, "Main Street 1"}};
        // The item holds a Patient Name of its own beside the one at the top level, to show how
        // far the rules reach.
        content.sequences = {
            {DCM_ReferencedStudySequence,
             {{DCM_ReferencedSOPClassUID, "1.2.3"}, {DCM_PatientName, "Inner^Name"}}}};
        writeDicom(dir / "in.dcm", content);
        RunFixture run((dir / "in.dcm").string(), (dir / "out.dcm").string());
        run.parameters.singleFile = 1;
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u);

        DcmFileFormat before;
        DcmFileFormat after;
        ASSERT_TRUE(before.loadFile((dir / "in.dcm").c_str()).good());
        ASSERT_TRUE(after.loadFile((dir / "out.dcm").c_str()).good());
        // This is the encoding that the file was read in, not one chosen later for writing.
        EXPECT_EQ(after.getDataset()->getOriginalXfer(), syntax);
        // The attributes whose values the rules may change. They are left out of the comparison of
        // values but still have to be present.
        const std::set<DcmTagKey> treated = {DCM_PatientID, DCM_PatientName, DCM_PatientBirthDate,
                                             DCM_StudyDate};
        DcmDataset* in = before.getDataset();
        DcmDataset* out = after.getDataset();
        // Equal counts, together with finding each input element in the output, mean that nothing
        // was lost and nothing added.
        EXPECT_EQ(in->card(), out->card());
        for (unsigned long i = 0; i < in->card(); ++i) {
            DcmElement* element = in->getElement(i);
            DcmElement* counterpart = nullptr;
            // Stops the test if the element is missing, as the counterpart would then be null and
            // is used right below. It comes before the check for treated attributes so that those
            // are looked up too.
            ASSERT_TRUE(out->findAndGetElement(element->getTag(), counterpart).good());
            if (treated.count(element->getTag())) continue;
            EXPECT_EQ(element->compare(*counterpart), 0) << element->getTag().toString().c_str();
        }
        const Uint8* pixelsIn = nullptr;
        const Uint8* pixelsOut = nullptr;
        unsigned long countIn = 0, countOut = 0;
        ASSERT_TRUE(in->findAndGetUint8Array(DCM_PixelData, pixelsIn, &countIn).good());
        ASSERT_TRUE(out->findAndGetUint8Array(DCM_PixelData, pixelsOut, &countOut).good());
        // Stops on a difference, as memcmp reads countIn bytes from both buffers.
        ASSERT_EQ(countIn, countOut);
        EXPECT_EQ(std::memcmp(pixelsIn, pixelsOut, countIn), 0);
        EXPECT_EQ(readAttribute(dir / "out.dcm", DCM_PatientID).value, "0000001");
        // The value differs from the input's 19700523, which shows that the rules were at work in
        // the file whose other elements came through unchanged.
        EXPECT_EQ(readAttribute(dir / "out.dcm", DCM_PatientBirthDate).value, "19700101");
        // The sequence item is not touched.
        DcmItem* item = nullptr;
        // Index 0 is the first item of the sequence, here the only one.
        ASSERT_TRUE(out->findAndGetSequenceItem(DCM_ReferencedStudySequence, item, 0).good());
        OFString inner;
        item->findAndGetOFString(DCM_PatientName, inner);
        EXPECT_STREQ(inner.c_str(), "Inner^Name");
    }
}

TEST(OutputPlacementTest, SingleFileOutputNamingAFolderGoesIntoItUnderTheInputsName) {
    // An output that names an existing folder is completed with the input's file name, and from
    // there the usual rules for taken names apply. With "." the completed path is the input
    // itself, so the result is the same as for saving in place.
    const struct {
        const char* name;
        const char* output;  // below the test's folder; "." is the input's own folder
        bool overwrite;
        bool earlier;         // the folder holds an "in.dcm" of its own already
        const char* written;  // where the output goes
    } cases[] = {
        {"intoAFolder", "folder", false, false, "folder/in.dcm"},
        {"withATrailingSlash", "folder/", false, false, "folder/in.dcm"},
        {"besideAnEarlierFile", "folder", false, true, "folder/in.dcm.bak"},
        {"overAnEarlierFile", "folder", true, true, "folder/in.dcm"},
        {"intoItsOwnFolder", ".", false, false, "in.dcm.bak"},
        {"intoItsOwnFolderOverwriting", ".", true, false, "in.dcm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeDicom(dir / "in.dcm", patientFile("p1"));
        const std::string inputBytes = readBytes(dir / "in.dcm");
        // Made before the run in every case, because it is the existing folder that tells "folder"
        // apart from the name of a file to be written.
        fs::create_directories(dir / "folder");
        if (c.earlier) writeDicom(dir / "folder" / "in.dcm", patientFile("mine"));
        // For the input's own folder its plain path is passed, without a "." at the end.
        RunFixture run((dir / "in.dcm").string(),
                       std::string(c.output) == "." ? dir.str() : (dir / c.output).string());
        run.parameters.singleFile = 1;
        run.parameters.overwriteExisting = c.overwrite;
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
        // The one patient of the run gets the first number, so this ID proves that the file at the
        // expected path is the new output.
        EXPECT_EQ(patientIdOf(dir / c.written), "0000001");
        // The earlier file is checked where it has to survive; when overwriting, the line above
        // has already shown that it was replaced.
        if (c.earlier && !c.overwrite) {
            EXPECT_EQ(patientIdOf(dir / "folder" / "in.dcm"), "mine");
        }
        // The input may change only in the case that writes over it.
        if (std::string(c.written) != "in.dcm") {
            EXPECT_EQ(readBytes(dir / "in.dcm"), inputBytes);
        }
    }
}
