// Runs with the profile keeping date intervals: every date of a patient moved
// back by the same days, the same in every run with the same key.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "DateShift.h"
#include "JobTestSupport.h"
#include "KeyFile.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A patient's file with dates at the top level and inside a sequence.
struct DatedFile : PhiFile {
    // The instance UID must differ between the files of a run, as the outputs are named after the
    // new UIDs. The other dates follow studyDate, so they can be compared with the study date
    // after the move.
    DatedFile(const std::string& studyDate, const std::string& instance) {
        DcmDataset& d = *file.getDataset();
        d.putAndInsertString(DCM_SOPInstanceUID, instance.c_str());
        d.putAndInsertString(DCM_PatientBirthDate, "19561107");
        d.putAndInsertString(DCM_PatientAge, "067Y");
        d.putAndInsertString(DCM_StudyDate, studyDate.c_str());
        d.putAndInsertString(DCM_SeriesDate, studyDate.c_str());
        // A date attribute whose content cannot be moved, to see what the profile does with it
        // instead.
        d.putAndInsertString(DCM_ContentDate, "not a date");
        d.putAndInsertString(DCM_AcquisitionDateTime, (studyDate + "101112.25+0100").c_str());
        DcmItem* image = nullptr;
        d.findAndGetSequenceItem(DCM_ReferencedImageSequence, image);
        // Relies on PhiFile having put an item into this sequence.
        image->putAndInsertString(DCM_InstanceCreationDate, studyDate.c_str());
    }
};

// A folder run with the profile switched on, in temporary folders of its own. The key file is
// passed in from outside, so that it can outlive the run and serve another one.
struct IntervalRun : RunFixture {
    TempDir dir;
    IntervalRun(bool keepIntervals, const fs::path& keyFile) {
        parameters.inputPath = (dir / "in").string();
        parameters.outputPath = (dir / "out").string();
        parameters.singleFile = 0;
        parameters.basicProfile = 1;
        parameters.keepIntervals = keepIntervals ? 1 : 0;
        parameters.uidKeyFile = keyFile.string();
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
    }
    void add(const std::string& name, PhiFile& phi) {
        // A failed ASSERT leaves just this method; the test itself goes on and fails later for
        // lack of the output.
        ASSERT_TRUE(
            phi.file.saveFile((dir / "in" / name).c_str(), EXS_LittleEndianExplicit).good());
    }
    // The output of the file of this study date: outputs are named by their
    // new UIDs, so it is found by its date-time, moved back by `days`.
    DcmFileFormat output(const std::string& studyDate) {
        // Files that DCMTK cannot read are skipped. The date-time serves as the mark because it
        // contains the study date and is expected to move by the same days.
        for (const auto& entry : fs::directory_iterator(dir / "out")) {
            DcmFileFormat read;
            if (read.loadFile(entry.path().c_str()).bad()) continue;
            OFString time;
            read.getDataset()->findAndGetOFString(DCM_AcquisitionDateTime, time);
            if (shifts(studyDate + "101112.25+0100", time.c_str())) return read;
        }
        ADD_FAILURE() << "no output for " << studyDate;
        return {};
    }
    bool shifts(const std::string& from, const std::string& to) const {
        return shiftDateValue(from, EVR_DT, days) == to;
    }
    // Has to be set before output is called: with 0 the search would be for dates that had not
    // moved.
    int days = 0;
};

// Gives "" for an absent attribute as well as for an empty one.
std::string text(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return value.c_str();
}

// Both dates must be written as YYYYMMDD. Going through sys_days counts real calendar days: from
// 20240315 to 20240615 it is 16 + 30 + 31 + 15 = 92.
int daysBetween(const std::string& earlier, const std::string& later) {
    using namespace std::chrono;
    auto daysOf = [](const std::string& d) {
        return sys_days{year_month_day{year{std::stoi(d.substr(0, 4))},
                                       month{static_cast<unsigned>(std::stoi(d.substr(4, 2)))},
                                       day{static_cast<unsigned>(std::stoi(d.substr(6, 2)))}}};
    };
    return static_cast<int>((daysOf(later) - daysOf(earlier)).count());
}

// The expected dates are worked out by the test from the key file and the patient's ID, then
// compared with what the run wrote.
TEST(DateIntervals, EveryDateOfAPatientMovesBackByItsDaysTheSameInEveryRunWithTheKey) {
    TempDir keys;
    const fs::path keyFile = keys / "obscurion.key";
    std::vector<std::string> studyDates;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The folders are new in each round, while the key file stays, so the key is what the two
        // rounds have in common.
        IntervalRun run(true, keyFile);
        std::vector<unsigned char> key;
        DatedFile march("20240315", "1.2.3.4.1");
        DatedFile june("20240615", "1.2.3.4.2");  // 92 days later
        run.add("march.dcm", march);
        run.add("june.dcm", june);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 2u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // Loaded after the run, from the file the run was given, so the test calculates with the
        // same key.
        ASSERT_TRUE(loadOrCreateUidKey(keyFile.string(), key).good());
        // The ID must be the one the input files carry, not the new one written to the output.
        run.days = dateShiftDays(key, "LM-884213");

        DcmFileFormat first = run.output("20240315");
        DcmFileFormat second = run.output("20240615");
        DcmDataset& d = *first.getDataset();
        const std::string study = text(d, DCM_StudyDate);
        EXPECT_EQ(shiftDateValue("20240315", EVR_DA, run.days), study);
        EXPECT_EQ(text(d, DCM_SeriesDate), study);
        EXPECT_EQ(shiftDateValue("19561107", EVR_DA, run.days), text(d, DCM_PatientBirthDate));
        DcmItem* image = nullptr;
        ASSERT_TRUE(d.findAndGetSequenceItem(DCM_ReferencedImageSequence, image).good());
        EXPECT_EQ(text(*image, DCM_InstanceCreationDate), study);
        // This holds whatever the number of days is, and fails if the two files of the patient are
        // moved by different amounts.
        EXPECT_EQ(daysBetween(study, text(*second.getDataset(), DCM_StudyDate)), 92);
        // Times stay; what is no date and ages go as the profile has them.
        EXPECT_EQ(text(d, DCM_StudyTime), "101112");
        EXPECT_TRUE(d.tagExists(DCM_ContentDate));
        EXPECT_EQ(text(d, DCM_ContentDate), "19000101");  // Z/D: a dummy
        EXPECT_EQ(text(d, DCM_PatientAge), "067Y");       // an interval, true as it is
        // Marked as holding modified dates, after the profile's own code.
        EXPECT_EQ(text(d, DCM_LongitudinalTemporalInformationModified), "MODIFIED");
        DcmItem* code = nullptr;
        ASSERT_TRUE(
            d.findAndGetSequenceItem(DCM_DeidentificationMethodCodeSequence, code, 0).good());
        EXPECT_EQ(text(*code, DCM_CodeValue), "113100");
        ASSERT_TRUE(
            d.findAndGetSequenceItem(DCM_DeidentificationMethodCodeSequence, code, 1).good());
        EXPECT_EQ(text(*code, DCM_CodeValue), "113107");
        EXPECT_EQ(text(*code, DCM_CodingSchemeDesignator), "DCM");
        EXPECT_EQ(text(*code, DCM_CodeMeaning),
                  "Retain Longitudinal Temporal Information Modified Dates Option");
        studyDates.push_back(study);
    }
    // Both rounds used the same key and ID, so the study date of the first output must agree.
    EXPECT_EQ(studyDates.at(0), studyDates.at(1));
}

TEST(DateIntervals, WithoutTheOptionTheProfileEmptiesTheBirthDateAndMarksNoModifiedDates) {
    // Without the profile the birth date 19561107 keeps its year and becomes 19560101; with the
    // profile it is emptied.
    const struct {
        bool profile;
        const char* birthDate;
    } cases[] = {{false, "19560101"}, {true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        TempDir keys;
        IntervalRun run(false, keys / "obscurion.key");
        // Overrides what the constructor set, which works because the job has not run yet.
        run.parameters.basicProfile = c.profile ? 1 : 0;
        DatedFile march("20240315", "1.2.3.4.1");
        run.add("march.dcm", march);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.textsOf(ReportError));
        // Takes the first entry of the folder without checking for the end; the assertion on one
        // succeeded file has to come before it.
        const fs::path output = fs::directory_iterator(run.dir / "out")->path();
        DcmFileFormat read;
        ASSERT_TRUE(read.loadFile(output.c_str()).good());
        DcmDataset& d = *read.getDataset();
        // Needed beside the comparison of the value, since text would also give "" if the
        // attribute had been removed.
        EXPECT_TRUE(d.tagExists(DCM_PatientBirthDate));
        EXPECT_EQ(text(d, DCM_PatientBirthDate), c.birthDate);
        EXPECT_FALSE(d.tagExists(DCM_LongitudinalTemporalInformationModified));
    }
}

}  // namespace
