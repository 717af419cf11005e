// Dates moved back by a patient's days.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "BasicProfile.h"
#include "DateShift.h"
#include "ProfileTestSupport.h"
#include "UidMapper.h"

namespace {

using namespace testing_support;

// Checks how dates are moved back by a number of days, in three layers: the count drawn from key
// and patient, the shift of a single value string, and a whole data set passed through the
// profile. The first test pins no exact count, only repeatability, range and spread. The last one
// sets ten days by hand, so its expected dates do not depend on how days are derived.
TEST(DateShift, DaysFollowKeyAndPatientWithinOneToTenYears) {
    EXPECT_EQ(dateShiftDays(testKey(), "PAT-1"), dateShiftDays(testKey(), "PAT-1"));
    std::set<int> seen;
    int sameUnderAnotherIssuer = 0;
    for (int patient = 0; patient < 200; ++patient) {
        const std::string id = "PAT-" + std::to_string(patient);
        const int days = dateShiftDays(testKey(), id);
        EXPECT_GE(days, 365) << id;
        EXPECT_LE(days, 3652) << id;
        seen.insert(days);
        // Another key moves the same patient by other days (a few may meet).
        if (dateShiftDays(testKey(2), id) == days) seen.erase(days);
        // The same ID of another issuer is another patient.
        if (dateShiftDays(testKey(), id, "HOSPITAL B") == days) ++sameUnderAnotherIssuer;
    }
    // The range holds 3288 counts, so about six pairs among 200 patients are expected to meet, and
    // the bound leaves room for that. If the key had no effect, every count would be erased right
    // after its insertion and the set would end up empty.
    EXPECT_GT(seen.size(), 180u);
    EXPECT_LT(sameUnderAnotherIssuer, 5);
    // Without a Patient ID there are days all the same.
    EXPECT_EQ(dateShiftDays(testKey(), ""), dateShiftDays(testKey(), ""));
}

TEST(DateShift, EachValueMovesBackAndKeepsItsFormOrIsRefused) {
    // A shortened date counts from its first day and keeps its length: 2024 is taken as 20240101,
    // 400 days earlier is 20221127, and 2022 is left. Time and zone offset pass through unchanged,
    // and one bad value refuses the whole list.
    const struct {
        const char* value;
        DcmEVR vr;
        int days;
        std::optional<std::string> shifted;
    } cases[] = {
        {"20240301", EVR_DA, 1, "20240229"},  // leap day
        {"20240301", EVR_DA, 366, "20230301"},
        {"20000101", EVR_DA, 365, "19990101"},
        {"20240315 ", EVR_DA, 14, "20240301"},  // padding dropped
        {"20240315\\20230101", EVR_DA, 10, "20240305\\20221222"},
        {"2024.03.15", EVR_DA, 14, "20240301"},
        {"", EVR_DA, 100, ""},
        {"2024", EVR_DA, 400, "2022"},
        {"202403", EVR_DA, 31, "202401"},
        {"20240315123456.123456+0100", EVR_DT, 15, "20240229123456.123456+0100"},
        {"20240315\\202403151200-0500", EVR_DT, 1, "20240314\\202403141200-0500"},
        {"2024+0100", EVR_DT, 1, "2023+0100"},
        {"20230229", EVR_DA, 1, std::nullopt},
        {"20241301", EVR_DA, 1, std::nullopt},
        {"Smith", EVR_DA, 1, std::nullopt},
        {"20240101\\Smith", EVR_DA, 1, std::nullopt},
        {"2024010", EVR_DA, 1, std::nullopt},
        {"20240101 Smith", EVR_DT, 1, std::nullopt},
        {"00010101", EVR_DA, 400, std::nullopt},  // before the year 0000
        {"120000", EVR_TM, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // An empty value comes back as an empty string, which does not equal the nullopt of a
        // refusal.
        EXPECT_EQ(shiftDateValue(c.value, c.vr, c.days), c.shifted);
    }
}

TEST(DateShift, TheProfileMovesEveryDateAndKeepsTimesOnlyWhenShifting) {
    const BasicProfileTable table(
        "tag\tname\tbasic_profile\n"
        "(0008,0020)\tStudy Date\tZ\n"
        "(0008,0022)\tAcquisition Date\tX/Z\n"
        "(0008,0030)\tStudy Time\tZ\n"
        "(0010,1010)\tPatient's Age\tX\n"
        "(0018,1012)\tDate of Secondary Capture\tX\n");
    const DcmTagKey unlisted = DCM_DateOfLastCalibration;
    // A value that cannot be shifted falls back to its table rule, so the garbage date is emptied
    // and the malformed age removed even when shifting.
    const struct {
        DcmTagKey tag;
        bool nested;  // in an item of a sequence the table does not list
        const char* value;
        std::optional<std::string> plain, shifted;  // nullopt: removed
    } cases[] = {
        // The rules set the top-level Study Date; it moves from the original.
        {DCM_StudyDate, false, "20991231", "", "20240322"},
        {DCM_StudyDate, true, "20240315", "", "20240305"},
        {DCM_AcquisitionDate, false, "garbage", "", ""},
        {unlisted, false, "20240101", "20240101", "20231222"},
        {DCM_StudyTime, false, "101112", "", "101112"},
        {DCM_PatientAge, false, "067Y", std::nullopt, "067Y"},
        {DCM_PatientAge, true, "67 years", std::nullopt, std::nullopt},
        {DCM_DateOfSecondaryCapture, false, "20240110", std::nullopt, "20231231"},  // as UN
    };
    for (const bool shifting : {false, true}) {
        SCOPED_TRACE(shifting);
        // The profile changes the data set in place, so each pass needs a fresh one.
        DcmFileFormat file;
        DcmDataset& d = *file.getDataset();
        DcmItem* nested = nullptr;
        // Index -2 appends a new item. The pointer is read again after the profile has run, so the
        // table must not cause this sequence to be removed.
        ASSERT_TRUE(d.findOrCreateSequenceItem(DCM_ReferencedImageSequence, nested, -2).good());
        for (const auto& c : cases) (c.nested ? *nested : d).putAndInsertString(c.tag, c.value);
        storeAsUn(d, DCM_DateOfSecondaryCapture);
        std::optional<DateShifting> dates;
        // Ten days before the 20240401 given here is 20240322; moving the 20991231 stored in the
        // data set would give 20991221 instead.
        if (shifting) dates = DateShifting{10, {{DCM_StudyDate, "20240401"}}};
        UidMapper uids(testKey());
        ProfileApplier(table, uids, {}, dates).apply(d);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.value);
            DcmItem& item = c.nested ? *nested : d;
            OFString value;
            // An element that is present but yields no string still counts as found, which keeps
            // emptied apart from removed.
            const bool found =
                item.findAndGetOFStringArray(c.tag, value).good() || item.tagExists(c.tag);
            const std::optional<std::string> expected = shifting ? c.shifted : c.plain;
            EXPECT_EQ(found ? std::optional<std::string>(value.c_str()) : std::nullopt, expected);
        }
        EXPECT_EQ(d.tagExists(DCM_LongitudinalTemporalInformationModified), shifting);
    }
}

}  // namespace
