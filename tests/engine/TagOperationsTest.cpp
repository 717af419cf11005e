// The single attribute operations and the per-patient numbering.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <gtest/gtest.h>

#include "EngineTestSupport.h"

using namespace testing_support;
using namespace std::chrono;

namespace {

// Puts the arguments into the field order of TagRule, where the value comes before the treatment
// and the name last. The name is the one that appears in the result texts.
TagRule rule(DcmTagKey tag, const char* name, TagTreatment treatment, const char* value = "") {
    return {tag, value, treatment, name};
}

// Gives all values of the attribute joined by backslashes, without looking into sequences. An
// absent attribute gives "" just as an empty one does, so tests that need the difference ask
// tagExists as well.
std::string valueOf(DcmItem& item, DcmTagKey tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value, OFFalse);
    return value.c_str();
}

// The operations are called directly on the dataset and the job is not run. The order of the
// members matters: job is built from run.parameters, and data refers into file.
struct OperationFixture : ::testing::Test {
    RunFixture run{"in", "out"};
    AnonymizationJob job{run.parameters};
    DcmFileFormat file;
    DcmDataset& data = *file.getDataset();
};

}  // namespace

using TagOperationsTest = OperationFixture;

// Replacing works on an attribute that is present, even if empty, and reports through an
// OFCondition whose text is set on success as well as on failure.
TEST_F(TagOperationsTest, ReplaceValue) {
    data.putAndInsertString(DCM_PatientName, "Doe^John");
    data.putAndInsertString(DCM_PatientBirthName, "");
    const auto name = rule(DCM_PatientName, "Patients Name", Replace, "New^Name");
    OFCondition result = job.replaceValue(&data, name);
    EXPECT_TRUE(result.good());
    EXPECT_STREQ(result.text(), "Tag 'Patients Name' anonymized.");
    EXPECT_EQ(valueOf(data, DCM_PatientName), "New^Name");
    // The same value again is still a success.
    EXPECT_TRUE(job.replaceValue(&data, name).good());

    // An empty attribute receives the value; an empty value empties it.
    EXPECT_TRUE(
        job.replaceValue(&data, rule(DCM_PatientBirthName, "Patients Birth Name", Replace, "A"))
            .good());
    EXPECT_EQ(valueOf(data, DCM_PatientBirthName), "A");
    EXPECT_TRUE(
        job.replaceValue(&data, rule(DCM_PatientName, "Patients Name", Replace, "")).good());
    // Emptying must leave the attribute in place; the value alone would not show whether it had
    // been deleted.
    EXPECT_TRUE(data.tagExists(DCM_PatientName));
    EXPECT_EQ(valueOf(data, DCM_PatientName), "");

    // Missing attributes are never created.
    result = job.replaceValue(
        &data, rule(DCM_PatientMotherBirthName, "Patients Mothers Birth Name", Replace, "x"));
    EXPECT_TRUE(result.bad());
    // The condition is bad although its code is 0, so a caller has to ask good() or bad() and
    // cannot judge by the code.
    EXPECT_EQ(result.code(), 0);
    EXPECT_STREQ(result.text(), "Can't find tag 'Patients Mothers Birth Name'.");
    EXPECT_FALSE(data.tagExists(DCM_PatientMotherBirthName));

    // A null dataset is answered with an error text before anything is looked up.
    result = job.replaceValue(nullptr, name);
    EXPECT_STREQ(result.text(), "No dataset loaded yet!");
    EXPECT_STREQ(job.replacePatientId(nullptr, name, 1).text(), "No dataset loaded yet!");
}

// The operations look at the top level of the dataset alone: a tag found merely inside a sequence
// item counts as missing, and its nested value stays as it was.
TEST_F(TagOperationsTest, AttributeOnlyInsideASequenceIsMissingAndUntouched) {
    DcmItem* item = nullptr;
    // Item number -2 makes DCMTK append a new item, creating the sequence if needed.
    ASSERT_TRUE(data.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2).good());
    item->putAndInsertString(DCM_ReferringPhysicianName, "Ref^Doc");
    item->putAndInsertString(DCM_StudyDate, "20200202");
    const OFCondition result = job.replaceValue(
        &data, rule(DCM_ReferringPhysicianName, "Referring Physicians Name", Replace, "X"));
    EXPECT_STREQ(result.text(), "Can't find tag 'Referring Physicians Name'.");
    EXPECT_TRUE(job.setCurrentDate(&data, rule(DCM_StudyDate, "Study Date", SetCurrentDate)).bad());
    EXPECT_EQ(valueOf(*item, DCM_ReferringPhysicianName), "Ref^Doc");
    EXPECT_EQ(valueOf(*item, DCM_StudyDate), "20200202");
}

// The year is kept and month and day become 01, so 19700523 turns into 19700101. Of two stored
// dates one remains. A value of seven characters is refused and left unchanged, while an empty or
// blank one is reported like an absent attribute.
TEST_F(TagOperationsTest, ResetBirthDate) {
    const auto birth = rule(DCM_PatientBirthDate, "Patients Birthdate", ResetBirthDate);
    const struct {
        const char* stored;  // nullptr: attribute absent
        bool ok;
        const char* text;
        const char* after;
    } cases[] = {
        {"19700523", true, "Tag 'Patients Birthdate' reset to January, 1st", "19700101"},
        {"19700523\\19800612", true, "Tag 'Patients Birthdate' reset to January, 1st", "19700101"},
        {"1970052", false, "Can't modify tag 'Patients Birthdate'.", "1970052"},
        {"", false, "Can't find tag 'Patients Birthdate'.", ""},
        {"  ", false, "Can't find tag 'Patients Birthdate'.", ""},
        {nullptr, false, "Can't find tag 'Patients Birthdate'.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        // A new file for each case, so that no value is left over from the case before.
        DcmFileFormat f;
        DcmDataset& d = *f.getDataset();
        if (c.stored) d.putAndInsertString(DCM_PatientBirthDate, c.stored);
        const OFCondition result = job.resetBirthDate(&d, birth);
        EXPECT_EQ(result.good(), c.ok);
        EXPECT_STREQ(result.text(), c.text);
        // A null "after" means the attribute must not have been created by the attempt.
        EXPECT_EQ(d.tagExists(DCM_PatientBirthDate), c.after != nullptr);
        // For the value of two blanks just the presence of the attribute is checked, not what is
        // read back from it.
        if (c.after && c.stored && std::string(c.stored) != "  ") {
            EXPECT_EQ(valueOf(d, DCM_PatientBirthDate), c.after);
        }
    }
}

TEST_F(TagOperationsTest, SetCurrentDateWritesTheUtcDate) {
    // 00:30 on 15 March 2024 one hour east of UTC is still 14 March in UTC.
    const sys_days localMidnight = year{2024} / March / 15;
    // The clock gives 23:30 on 14 March in UTC, hence the expected 20240314.
    job.setClock([&] { return localMidnight + minutes(30) - hours(1); });
    // Two dates are stored to show that the whole value is replaced by the one current date.
    data.putAndInsertString(DCM_StudyDate, "19990101\\19990202");
    data.putAndInsertString(DCM_SeriesDate, "");
    const OFCondition result =
        job.setCurrentDate(&data, rule(DCM_StudyDate, "Study Date", SetCurrentDate));
    EXPECT_TRUE(result.good());
    EXPECT_STREQ(result.text(), "Tag 'Study Date' reset to 20240314");
    EXPECT_EQ(valueOf(data, DCM_StudyDate), "20240314");

    // The clock is asked anew for every call.
    job.setClock([&] { return localMidnight + hours(2); });
    EXPECT_STREQ(
        job.setCurrentDate(&data, rule(DCM_StudyDate, "Study Date", SetCurrentDate)).text(),
        "Tag 'Study Date' reset to 20240315");

    // An empty date counts as missing and stays empty, unlike in replaceValue, which fills an
    // empty attribute.
    const OFCondition empty =
        job.setCurrentDate(&data, rule(DCM_SeriesDate, "Series Date", SetCurrentDate));
    EXPECT_STREQ(empty.text(), "Can't find tag 'Series Date'.");
    EXPECT_EQ(valueOf(data, DCM_SeriesDate), "");
}

// Deleting removes the attribute itself. A second attempt finds nothing to remove and is an error,
// and neither text names the tag.
TEST_F(TagOperationsTest, DeleteTag) {
    data.putAndInsertString(DCM_AccessionNumber, "A");
    const auto accession = rule(DCM_AccessionNumber, "Accession Number", Delete);
    EXPECT_STREQ(job.deleteTag(&data, accession).text(), "Tag deleted");
    EXPECT_FALSE(data.tagExists(DCM_AccessionNumber));
    const OFCondition again = job.deleteTag(&data, accession);
    EXPECT_TRUE(again.bad());
    EXPECT_STREQ(again.text(), "Can't delete tag");
}

// There is no carry into earlier characters. A last digit from 0 to 8 is raised by one; a final 9
// is replaced by "10", which makes the ID one character longer, so "00000019" gives "000000110"
// and not "00000020". After any other last character in these cases a "2" is appended.
TEST(PatientIdMapTest, NextPatientIdLooksAtTheLastCharacterOnly) {
    const std::pair<const char*, const char*> cases[] = {{"0000001", "0000002"},
                                                         {"0000008", "0000009"},
                                                         {"0000009", "00000010"},
                                                         {"00000019", "000000110"},
                                                         {"PAT", "PAT2"},
                                                         {"PAT2", "PAT3"},
                                                         {"A-", "A-2"}};
    for (const auto& [last, next] : cases)
        EXPECT_EQ(PatientIdMap::nextPatientId(last), next) << last;
}

// An old ID keeps the first new ID remembered for it, and an empty new ID is refused without
// leaving an entry. The return value tells whether the old ID has an entry afterwards, not whether
// one was added.
TEST(PatientIdMapTest, RememberAndFind) {
    PatientIdMap map;
    EXPECT_FALSE(map.rememberPatientId("12", ""));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.rememberPatientId("12", "0000001"));
    EXPECT_TRUE(map.rememberPatientId("12", "other"));  // known: left as it was
    EXPECT_EQ(map.findPatientId("12"), "0000001");
    // Lookup is exact: a trailing blank makes it another ID.
    EXPECT_EQ(map.findPatientId("12 "), std::nullopt);
    EXPECT_EQ(map.findPatientId("ab"), std::nullopt);
    EXPECT_EQ(map.entries().size(), 1u);
}

// Numbers the Patient IDs of a run's files, in file order, as the first rule does.
std::vector<std::string> numbered(const std::vector<const char*>& ids, const std::string& first,
                                  std::vector<PatientIdEntry>* mapAfter = nullptr) {
    RunFixture run("in", "out");
    run.parameters.newPatientId = first;
    AnonymizationJob job(run.parameters);
    // The rules have to be built before the first one is taken from them, and newPatientId has to
    // be set before the job is made from the parameters.
    job.buildTagRules();
    const TagRule idRule = job.tagRules().front();
    std::vector<std::string> result;
    for (const char* id : ids) {
        DcmFileFormat f;
        // A null ID stands for a file without the attribute; the error text then takes the place
        // of the new ID in the result.
        if (id) f.getDataset()->putAndInsertString(DCM_PatientID, id);
        const OFCondition r = job.replacePatientId(f.getDataset(), idRule, 1);
        result.push_back(r.good() ? valueOf(*f.getDataset(), DCM_PatientID)
                                  : "error: " + std::string(r.text()));
    }
    if (mapAfter) *mapAfter = job.patientIdMap().entries();
    return result;
}

// A new old ID receives the successor of the last number given, and a known one gets its earlier
// number back, so the second "12" is 0000001 again and "56" continues with 0000003. Entries stay
// in the order in which the IDs were first seen.
TEST(PatientIdMapTest, NumberingPerPatient) {
    std::vector<PatientIdEntry> map;
    EXPECT_EQ(numbered({"12", "34", "12", "56"}, "0000001", &map),
              (std::vector<std::string>{"0000001", "0000002", "0000001", "0000003"}));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].oldId, "12");
    EXPECT_EQ(map[2].oldId, "56");

    std::vector<const char*> ten;
    // The texts are copied because the vector holds bare pointers and the temporary strings end
    // with the statement. The ten IDs are 11, 22 up to 110, all different.
    for (int i = 1; i <= 10; ++i) ten.push_back(strdup(std::to_string(i * 11).c_str()));
    // The ninth patient has 0000009, so the tenth gets the longer 00000010.
    EXPECT_EQ(numbered(ten, "0000001").back(), "00000010");
    for (const char* id : ten) free(const_cast<char*>(id));

    // An ID that cannot be read: an error, and nothing remembered.
    EXPECT_EQ(
        numbered({"12", nullptr, "34"}, "0000001", &map),
        (std::vector<std::string>{"0000001", "error: Can't find tag 'Patient ID'.", "0000002"}));
    // The failed file used up no number: "34" follows "12" directly with 0000002.
    EXPECT_EQ(map.size(), 2u);
}

// Values of two and of three blanks share one number, since both are remembered under the empty
// old ID. This differs from a missing attribute, which is an error.
TEST(PatientIdMapTest, BlankIdsAreOnePatientOfTheirOwn) {
    std::vector<PatientIdEntry> map;
    EXPECT_EQ(numbered({"12", "  ", "34", "   ", "12"}, "0000001", &map),
              (std::vector<std::string>{"0000001", "0000002", "0000003", "0000002", "0000001"}));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[1].oldId, "");
}

// An empty first ID switches numbering off: all files succeed with an empty ID, and the map stays
// empty because an empty new ID is not remembered.
TEST(PatientIdMapTest, EmptyNewIdEmptiesEveryIdAndRemembersNothing) {
    std::vector<PatientIdEntry> map;
    EXPECT_EQ(numbered({"12", "34", "12"}, "", &map), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(map.empty());
}

// Each call of numbered makes a job with a map of its own, so "12" is 0000001 in the first run but
// 0000002 in the second, where "34" comes first.
TEST(PatientIdMapTest, NumberingRestartsWithEveryRun) {
    EXPECT_EQ(numbered({"12", "34"}, "0000001"), (std::vector<std::string>{"0000001", "0000002"}));
    EXPECT_EQ(numbered({"34", "12"}, "0000001"), (std::vector<std::string>{"0000001", "0000002"}));
}
