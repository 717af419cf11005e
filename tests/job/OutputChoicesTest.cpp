// The two choices about where outputs go and what links them back: keeping
// the input's sub-folders, and the mapping file.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "JobTestSupport.h"
#include "MappingFile.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// writeDicom, into folders made as needed.
void writeAt(const fs::path& file, const DicomContent& content) {
    // Existing folders are no error here, so several files can be written into one folder one
    // after another.
    fs::create_directories(file.parent_path());
    writeDicom(file, content);
}

// getline drops the line ends, and a newline at the very end of the file adds no empty last entry.
// The size is therefore the number of lines, and a comparison with text that keeps its newline has
// to add it back.
std::vector<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Files made with the same second argument belong to one study, which lets the mapping test
// compare what the run does to a shared UID with what it does to a different one.
DicomContent studyFile(const std::string& patientId, const std::string& studyUid) {
    DicomContent content = patientFile(patientId);
    content.attributes.emplace_back(DCM_StudyInstanceUID, studyUid);
    return content;
}

// A file that says where it came from in its Study ID, which no rule touches.
DicomContent labelled(const std::string& label) {
    // The Patient ID is derived from the label, so "a" gives "p-a". A run replaces the ID but
    // leaves the label, so the two together tell an untouched input from an output made of it.
    DicomContent content = patientFile("p-" + label);
    content.attributes.emplace_back(DCM_StudyID, label);
    return content;
}

// The outputs share one file name, so the label read back is what shows which input an output was
// made from.
std::string labelOf(const fs::path& file) { return readAttribute(file, DCM_StudyID).value; }

// Three files of one name in three folders, as scanners write them.
void writeThreeImg1(const fs::path& in) {
    // The folder string is both the path and the label: "b/c" gives in/b/c/IMG1 labelled "b/c". As
    // that folder lies inside "b", the tests cover nesting as well as siblings.
    for (const char* folder : {"a", "b", "b/c"}) writeAt(in / folder / "IMG1", labelled(folder));
}

}  // namespace

TEST(KeepSubfoldersTest, EachOutputTakesItsFilesPathBelowTheInput) {
    TempDir dir;
    writeThreeImg1(dir / "in");

    // The output folder is deliberately not there yet: with keepSubfolders the run has to make it
    // along with the folders below it.
    RunFixture kept((dir / "in").string(), (dir / "out").string());
    kept.parameters.keepSubfolders = 1;
    kept.run();
    EXPECT_EQ(kept.reportsOf(FileSucceeded).size(), 3u);
    EXPECT_EQ(fileNamesBelow(dir / "out"), (std::set<std::string>{"a/IMG1", "b/IMG1", "b/c/IMG1"}));
    // Each output is its own file's.
    for (const char* folder : {"a", "b", "b/c"})
        EXPECT_EQ(labelOf(dir / "out" / folder / "IMG1"), folder);

    // Without the choice the three collide: the first is written, the
    // others fail, as its output is where theirs would go.
    RunFixture flat((dir / "in").string(), (dir / "flat").string());
    // Without keepSubfolders a missing output folder is not made by the run and every save would
    // fail, so it has to exist for the collision to be what is tested.
    fs::create_directories(dir / "flat");
    flat.run();
    EXPECT_EQ(flat.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_EQ(flat.reportsOf(FileFailed).size(), 2u);
    // There is no "IMG1.bak" either: that name is a way out for a file from before the run, not
    // for a collision between two inputs of the same run.
    EXPECT_EQ(fileNamesBelow(dir / "flat"), (std::set<std::string>{"IMG1"}));
}

TEST(KeepSubfoldersTest, TheBakAndOverwriteRulesApplyToEachPath) {
    const struct {
        const char* name;
        bool overwrite;
        bool inPlace;  // the output folder is the input folder
        // The complete set of paths below the output folder, so an extra ".bak" or a leftover file
        // fails the case just as a missing output does.
        std::set<std::string> files;
        std::string atA;  // the label of what lies at a/IMG1 afterwards
    } cases[] = {
        {"keeps", false, false, {"a/IMG1", "a/IMG1.bak", "b/IMG1", "b/c/IMG1"}, "old"},
        {"overwrites", true, false, {"a/IMG1", "b/IMG1", "b/c/IMG1"}, "a"},
        {"inPlaceKeeps",
         false,
         true,
         {"a/IMG1", "a/IMG1.bak", "b/IMG1", "b/IMG1.bak", "b/c/IMG1", "b/c/IMG1.bak"},
         "a"},
        {"inPlaceOverwrites", true, true, {"a/IMG1", "b/IMG1", "b/c/IMG1"}, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeThreeImg1(dir / "in");
        // In place, both arguments of the run name one folder, so the expected sets there hold the
        // inputs as well as the outputs.
        const fs::path out = c.inPlace ? dir / "in" : dir / "out";
        // An earlier file is put at a/IMG1 alone. That is why "keeps" expects a ".bak" beside that
        // one and none in b or b/c: the choice is made for each path by itself.
        if (!c.inPlace) writeAt(out / "a" / "IMG1", labelled("old"));

        RunFixture run((dir / "in").string(), out.string());
        run.parameters.keepSubfolders = 1;
        run.parameters.overwriteExisting = c.overwrite ? 1 : 0;
        run.run();
        EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 3u);
        EXPECT_EQ(fileNamesBelow(out), c.files);
        EXPECT_EQ(labelOf(out / "a" / "IMG1"), c.atA);
        // In place, the input is kept beside its output.
        if (c.inPlace && !c.overwrite) {
            // The label cannot decide this case, since the input and its output both carry "a".
            // The original Patient ID shows that a/IMG1 is still the input and that the output
            // went to a/IMG1.bak.
            EXPECT_EQ(readAttribute(out / "a" / "IMG1", DCM_PatientID).value, "p-a");
        }
    }
}

TEST(KeepSubfoldersTest, AFolderThatCannotBeMadeFailsOnlyItsFiles) {
    TempDir dir;
    writeThreeImg1(dir / "in");
    fs::create_directories(dir / "out");
    // A plain file named "b" blocks the folder b and with it b/c, so two of the three inputs fail
    // while a/IMG1 is still saved.
    writeBytes(dir / "out" / "b", "a file where a folder would go");

    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.parameters.keepSubfolders = 1;
    run.run();
    EXPECT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_EQ(run.reportsOf(FileFailed).size(), 2u);
    EXPECT_EQ(fileNamesBelow(dir / "out"), (std::set<std::string>{"a/IMG1", "b"}));
    // The blocking file must keep its bytes: the run may not remove it to make room for the
    // folder.
    EXPECT_EQ(readBytes(dir / "out" / "b"), "a file where a folder would go");
}

TEST(MappingFileTest, OneRowPerWrittenFileLinksOriginalAndNewValues) {
    // With the rules only, outputs keep their file names and UIDs; with the profile both change.
    // The second round thus shows that the mapping is the way back from an output to its input.
    for (const bool profile : {false, true}) {
        SCOPED_TRACE(profile ? "profile" : "rules only");
        TempDir dir;
        writeAt(dir / "in" / "1.dcm", studyFile("P-1", "1.2.3.4.1"));
        writeAt(dir / "in" / "2.dcm", studyFile("P-1", "1.2.3.4.1"));
        // This ID needs quoting in the mapping: P,"2" is written as "P,""2""". Of the three quotes
        // at the end, the first two stand for the one in the value and the last closes the field.
        writeAt(dir / "in" / "3.dcm", studyFile("P,\"2\"", "1.2.3.4.2"));
        writeBytes(dir / "in" / "notes.txt", "not DICOM");
        fs::create_directories(dir / "out");

        RunFixture run((dir / "in").string(), (dir / "out").string());
        // The mapping lies beside the input and output folders, as a run refuses one that would
        // lie in the output folder.
        run.parameters.mappingFile = (dir / "map.csv").string();
        run.parameters.basicProfile = profile ? 1 : 0;
        run.parameters.uidKeyFile = (dir / "uid.key").string();
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 3u);

        struct stat st {};
        ASSERT_EQ(::stat((dir / "map.csv").c_str(), &st), 0);
        // The mask drops the file type bits from the mode. What is left must be read and write for
        // the owner and nothing for others, as the file links original patient IDs to the new
        // ones.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The rows, found by their input paths.
        std::map<std::string, std::string> rowOf;
        const std::vector<std::string> content = lines(dir / "map.csv");
        ASSERT_EQ(content.size(), 4u);  // the header and three rows, none for notes.txt
        // The header constant ends with a newline, which lines() has dropped.
        EXPECT_EQ(content[0] + "\n", MappingHeader);
        // Rows are matched by input path, not by position, so the test does not depend on the
        // order in which the files were handled. Index 0 is the header.
        for (std::size_t i = 1; i < content.size(); ++i) {
            for (const char* name : {"1.dcm", "2.dcm", "3.dcm"}) {
                if (content[i].find((dir / "in" / name).string()) != std::string::npos)
                    rowOf[name] = content[i];
            }
        }
        // Checked before the lookups below, because operator[] on a map would quietly add an empty
        // row for a missing name.
        ASSERT_EQ(rowOf.size(), 3u);
        // Each output under its input's name, or with the profile under its
        // new SOP Instance UID, which only the row links to the input.
        std::map<std::string, fs::path> outputOf;
        for (const char* name : {"1.dcm", "2.dcm", "3.dcm"}) {
            if (!profile) {
                outputOf[name] = dir / "out" / name;
                continue;
            }
            const std::string& row = rowOf[name];
            // The output path is the last column, so it is what follows the last comma. This
            // relies on the path holding no comma itself, as it would then be quoted.
            const fs::path output = row.substr(row.rfind(',') + 1);
            EXPECT_EQ(output,
                      dir / "out" / (readAttribute(output, DCM_SOPInstanceUID).value + ".dcm"));
            outputOf[name] = output;
        }
        const std::string newStudy1 = readAttribute(outputOf["1.dcm"], DCM_StudyInstanceUID).value;
        const std::string newStudy2 = readAttribute(outputOf["3.dcm"], DCM_StudyInstanceUID).value;
        // Both sides are booleans: the study UID must be unchanged without the profile and changed
        // with it.
        EXPECT_EQ(newStudy1 == "1.2.3.4.1", !profile);
        for (const char* name : {"1.dcm", "2.dcm"}) {
            // The columns are the original and new Patient ID, the original and new Study Instance
            // UID, the input path and the output path. Both files share a patient and a study, and
            // the new study UID is read from 1.dcm alone, so the row of 2.dcm also proves that one
            // study gets one new UID.
            EXPECT_EQ(rowOf[name], "P-1," + readAttribute(outputOf[name], DCM_PatientID).value +
                                       ",1.2.3.4.1," + newStudy1 + "," +
                                       (dir / "in" / name).string() + "," +
                                       outputOf[name].string());
        }
        // A value holding a comma and quotes is quoted, its quotes doubled.
        EXPECT_EQ(rowOf["3.dcm"],
                  "\"P,\"\"2\"\"\"," + readAttribute(outputOf["3.dcm"], DCM_PatientID).value +
                      ",1.2.3.4.2," + newStudy2 + "," + (dir / "in" / "3.dcm").string() + "," +
                      outputOf["3.dcm"].string());
    }
}

TEST(MappingFileTest, AnExistingMappingIsAddedToAndMadePrivate) {
    TempDir dir;
    writeAt(dir / "in" / "1.dcm", patientFile("p1"));
    fs::create_directories(dir / "out");
    writeBytes(dir / "map.csv", std::string(MappingHeader) + "earlier,row,,,x,y\n");
    // Readable by others to begin with, so the mode 0600 found at the end must come from the run.
    fs::permissions(dir / "map.csv", fs::perms(0644));

    RunFixture run((dir / "in").string(), (dir / "out").string());
    run.parameters.mappingFile = (dir / "map.csv").string();
    // Overwriting concerns the outputs: even with it on, the earlier row has to survive.
    run.parameters.overwriteExisting = 1;
    run.run();
    const std::vector<std::string> content = lines(dir / "map.csv");
    // The header, the earlier row and the new one: a file that has rows already gets no second
    // header.
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[1], "earlier,row,,,x,y");
    // The 11 characters are "p1" (2), a comma, "0000001" (7) and a comma, which leaves out the
    // paths that differ from one test run to the next.
    EXPECT_EQ(content[2].substr(0, 11), "p1,0000001,");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "map.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MappingFileTest, AMappingThatCannotBeWrittenWhereAskedStopsTheRunBeforeAnyOutput) {
    // The cases share this one folder tree, which works because no run may write anything into it.
    TempDir dir;
    writeAt(dir / "in" / "1.dcm", patientFile("p1"));
    writeAt(dir / "single.dcm", patientFile("p2"));
    fs::create_directories(dir / "out" / "sub");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "out", dir / "linkToOut");
    writeBytes(dir / "elsewhere" / "target.csv", "");
    // The link and its target both lie outside the output folder, so the link itself is the one
    // reason for the refusal.
    fs::create_symlink(dir / "elsewhere" / "target.csv", dir / "elsewhere" / "link.csv");

    const std::string inOutput =
        "' would lie in the output folder: it is not written among the "
        "anonymized files.";
    const struct {
        const char* name;
        fs::path mapping;
        bool singleFile;
        std::string error;  // after the mapping's path
    } cases[] = {
        {"inTheOutputFolder", dir / "out" / "map.csv", false, inOutput},
        {"belowIt", dir / "out" / "sub" / "map.csv", false, inOutput},
        {"throughDotDot", dir / "elsewhere" / ".." / "out" / "map.csv", false, inOutput},
        {"throughALink", dir / "linkToOut" / "map.csv", false, inOutput},
        {"besideTheSingleOutput", dir / "out" / "map.csv", true, inOutput},
        {"aLinkIsNotFollowed", dir / "elsewhere" / "link.csv", false,
         "': Too many levels of symbolic links."},
        {"aFolder", dir / "elsewhere", false, "': Is a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFixture run(
            c.singleFile ? (dir / "single.dcm").string() : (dir / "in").string(),
            c.singleFile ? (dir / "out" / "single.dcm").string() : (dir / "out").string());
        // In this mode the output is a file, and the folder that holds it counts as the output
        // folder for the mapping.
        run.parameters.singleFile = c.singleFile ? 1 : 0;
        run.parameters.mappingFile = c.mapping.string();
        run.run();
        // There are two kinds of failure. Those named map.csv are refused for where they lie, once
        // dots and links are resolved; link.csv and the folder are refused by the system when they
        // are opened.
        const std::string prefix = fs::path(c.mapping).filename() == "map.csv"
                                       ? "The mapping file '"
                                       : "Can't open the mapping file '";
        // Comparing the whole list also proves that there is no second error.
        EXPECT_EQ(run.textsOf(ReportError),
                  std::vector<std::string>{prefix + c.mapping.string() + c.error});
        // Neither kind of file report may appear: the run ends before the first input is handled,
        // so an unusable mapping cannot leave outputs without their rows.
        EXPECT_TRUE(run.reportsOf(FileFailed).empty());
        EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
        EXPECT_EQ(fileNamesBelow(dir / "out"), std::set<std::string>{});
        EXPECT_EQ(readBytes(dir / "elsewhere" / "target.csv"), "");
    }
}

TEST(MappingFileTest, FieldsAreQuotedAsCsvWantsThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"PAT001", "PAT001"},
        {"Doe, John", "\"Doe, John\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" padded ", "\" padded \""},
        {"inner space", "inner space"},
    };
    // An empty value stays empty instead of becoming a pair of quotes. Spaces at the ends call for
    // quotes but inner ones do not, and line breaks stay as they are inside the quotes.
    for (const auto& [value, written] : cases) EXPECT_EQ(MappingFile::field(value), written);
}
