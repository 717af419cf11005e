// The rule table, its groups, and rule application over whole files.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <gtest/gtest.h>

#include "JobTestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Builds the rule table from job parameters, then runs whole jobs on small DICOM files and checks
// the reports and the written attributes. The tests take groups from these names by position: 0 to
// 4 are the rules present in every run, 5 to 15 the switchable text and birth date rules, 16 to 25
// the dates set to the current day. Choices pass from JobParameters through tagRuleChoices to
// makeTagRules, or through AnonymizationJob, where buildTagRules comes before applyTagRules. A new
// rule therefore shifts these offsets, the counts of 26 and the report positions used further
// down.
const char* const allDisplayNames[] = {"Patient ID",
                                       "Patients Name",
                                       "Patients Birth Name",
                                       "Patients Mothers Birth Name",
                                       "Patients Telephone Number",
                                       "Accession Number",
                                       "Patient Comment",
                                       "Study Comment",
                                       "Series Description",
                                       "Referring Physicians Name",
                                       "Referring Physicians Address",
                                       "Referring Physicians Telephone Numbers",
                                       "Institution Name",
                                       "Institutional Department Name",
                                       "Institution Address",
                                       "Patients Birthdate",
                                       "Study Arrival Date",
                                       "Study Completion Date",
                                       "Study Date",
                                       "Study Read Date",
                                       "Study Verified Date",
                                       "Treatment Date",
                                       "Review Date",
                                       "Presentation Creation Date",
                                       "Series Date",
                                       "Content Date [Image Date]"};

// The five attributes that the rules present in every run treat.
Attributes patientAttributes() {
    // Both callers append further attributes to this list, so their files start with a target for
    // each of the five base rules.
    return {{DCM_PatientID, "12"},
            {DCM_PatientName, "Doe^John"},
            {DCM_PatientBirthName, "Roe"},
            {DCM_PatientMotherBirthName, "Moe"},
            {DCM_PatientTelephoneNumbers, "555"}};
}

// Keeps table order, so comparing two such lists checks order, count and duplicates at once.
std::vector<std::string> displayNames(const std::vector<TagRule>& rules) {
    std::vector<std::string> names;
    for (const TagRule& r : rules) names.push_back(r.displayName);
    return names;
}

// Covers the six switches behind rules 5 to 25, so 0 leaves just the five base rules. A switch
// added to JobParameters has to join these chains, or the tests that expect five rules would run
// with it at its default.
void setAllGroups(JobParameters& p, int on) {
    p.anonymizeAccessionNumber = p.anonymizeComments = p.anonymizePhysicians = on;
    p.anonymizeInstitution = p.changeBirthDate = p.setAllDatesToCurrent = on;
}

}  // namespace

// Relies on the fixture's switches being on by default: none is set here, yet all 26 rules are
// expected. The four texts differ from one another, so a value that landed in the wrong rule would
// show.
TEST(TagRulesTest, AllGroupsGiveTheWholeTableInOrder) {
    RunFixture run;
    run.parameters.newPatientId = "P1";
    run.parameters.newPatientName = "Name";
    run.parameters.physiciansName = "Dr Who";
    run.parameters.institutionName = "Clinic";
    const auto rules = makeTagRules(tagRuleChoices(run.parameters));
    // Stops the test on a wrong size, because the loop below indexes up to rules[25] without a
    // bounds check.
    ASSERT_EQ(rules.size(), 26u);
    EXPECT_EQ(displayNames(rules),
              std::vector<std::string>(std::begin(allDisplayNames), std::end(allDisplayNames)));

    // A sample of the table. The configured texts go to the name rules, 9 with "Dr Who" and 12
    // with "Clinic", while the address rules 10 and 14 keep "Anonymized". The date rules listed
    // carry an empty value; their treatment selects what happens to the attribute.
    const struct {
        std::size_t index;
        DcmTagKey tag;
        TagTreatment treatment;
        const char* value;
    } expected[] = {
        {0, DCM_PatientID, ReplacePatientId, "P1"},
        {1, DCM_PatientName, Replace, "Name"},
        {2, DCM_PatientBirthName, Replace, "Anonymized"},
        {7, DcmTagKey(0x0032, 0x4000), Replace, "Anonymized"},
        {8, DcmTagKey(0x0008, 0x103E), Replace, "Anonymized"},
        {9, DCM_ReferringPhysicianName, Replace, "Dr Who"},
        {10, DCM_ReferringPhysicianAddress, Replace, "Anonymized"},
        {12, DCM_InstitutionName, Replace, "Clinic"},
        {14, DcmTagKey(0x0008, 0x0081), Replace, "Anonymized"},
        {15, DCM_PatientBirthDate, ResetBirthDate, ""},
        {21, DcmTagKey(0x3008, 0x0250), SetCurrentDate, ""},
        {22, DcmTagKey(0x300E, 0x0004), SetCurrentDate, ""},
        {25, DcmTagKey(0x0008, 0x0023), SetCurrentDate, ""},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        EXPECT_EQ(rules[e.index].tag, e.tag);
        EXPECT_EQ(rules[e.index].treatment, e.treatment);
        EXPECT_STREQ(rules[e.index].value.c_str(), e.value);
    }
    // Acquisition Date is never among the rules.
    for (const TagRule& r : rules) EXPECT_NE(r.tag, DCM_AcquisitionDate);
}

// Turns on one switch at a time from an all-off state, which shows that the switches work
// independently and that each group's rules come behind the five base ones.
TEST(TagRulesTest, EachFlagSwitchesItsGroup) {
    // The member pointer lets one loop set a different field for each row. The rows add 1 + 3 + 3
    // + 3 + 1 + 10 = 21 names, which with the five base rules makes the whole table of 26.
    const struct {
        int JobParameters::*flag;
        std::vector<std::string> added;
    } groups[] = {
        {&JobParameters::anonymizeAccessionNumber, {"Accession Number"}},
        {&JobParameters::anonymizeComments,
         {"Patient Comment", "Study Comment", "Series Description"}},
        {&JobParameters::anonymizePhysicians,
         {"Referring Physicians Name", "Referring Physicians Address",
          "Referring Physicians Telephone Numbers"}},
        {&JobParameters::anonymizeInstitution,
         {"Institution Name", "Institutional Department Name", "Institution Address"}},
        {&JobParameters::changeBirthDate, {"Patients Birthdate"}},
        {&JobParameters::setAllDatesToCurrent,
         std::vector<std::string>(std::begin(allDisplayNames) + 16, std::end(allDisplayNames))},
    };
    // The end iterator is exclusive: begin + 5 takes indexes 0 to 4, from Patient ID to Patients
    // Telephone Number.
    const std::vector<std::string> base(std::begin(allDisplayNames),
                                        std::begin(allDisplayNames) + 5);
    for (const auto& g : groups) {
        // A new fixture per row keeps the switch of the row before from staying on.
        RunFixture run;
        setAllGroups(run.parameters, 0);
        EXPECT_EQ(displayNames(makeTagRules(tagRuleChoices(run.parameters))), base);
        // g.flag binds before .*, so this writes the field that the row points to.
        run.parameters.*g.flag = 7;  // any non-zero value is on
        std::vector<std::string> expected = base;
        // Appending gives the right order because a single group stands directly behind the base
        // rules. With two groups on, their order in the table would matter too.
        expected.insert(expected.end(), g.added.begin(), g.added.end());
        EXPECT_EQ(displayNames(makeTagRules(tagRuleChoices(run.parameters))), expected);
    }
}

// Holds the table to a snapshot: once buildTagRules has run, changing the fixture's newPatientId
// must not reach rule 0, which keeps "0000001".
TEST(TagRulesTest, ValuesAreCopiedWhenTheTableIsBuilt) {
    RunFixture run;
    // An empty replacement is a value of its own and must not drop the rule. Otherwise index 1
    // would hold the birth name rule with "Anonymized".
    run.parameters.newPatientName = "";
    AnonymizationJob job(run.parameters);
    job.buildTagRules();
    run.parameters.newPatientId = "changed later";
    EXPECT_STREQ(job.tagRules()[0].value.c_str(), "0000001");
    EXPECT_STREQ(job.tagRules()[1].value.c_str(), "");  // still present, empties the name
}

// A rule whose attribute is absent does not fail the file: the output is still saved, with the
// misses reported one by one.
TEST(RuleApplicationTest, FileWithOnlyIdAndNameGivesTwoOfTwentySix) {
    TempDir dir;
    writeDicom(dir / "in.dcm", patientFile("12"));
    RunFixture run((dir / "in.dcm").string(), (dir / "out.dcm").string());
    run.parameters.singleFile = 1;
    run.parameters.incrementPatientId = 0;
    run.run();
    // The whole list is compared, so the order counts too: start, one line per changed tag, the
    // tally, and the save line last.
    EXPECT_EQ(
        run.textsOf(ReportInfo),
        (std::vector<std::string>{"Start to process the file.", "Tag 'Patient ID' anonymized.",
                                  "Tag 'Patients Name' anonymized.",
                                  "File processing ended (modified tags: 2 of 26)",
                                  "File saved to '" + (dir / "out.dcm").string() + "'"}));
    std::vector<std::string> expectedErrors;
    // Starts at 2 because rules 0 and 1 find their tags. That leaves 24 messages in table order,
    // from Patients Birth Name to Content Date [Image Date].
    for (std::size_t i = 2; i < 26; ++i) {
        expectedErrors.push_back(std::string("Can't find tag '") + allDisplayNames[i] + "'.");
    }
    EXPECT_EQ(run.textsOf(ReportError), expectedErrors);
    // The report code marks these as errors; the status stays 0 for a tag that is not found.
    for (const JobReport& r : run.reportsOf(ReportError)) EXPECT_EQ(r.status, 0);
}

// Gives each rule a target whose value differs from its replacement, so an attribute left
// untouched can be told from a changed one.
TEST(RuleApplicationTest, EveryRuleOfTheTableChangesItsAttribute) {
    TempDir dir;
    DicomContent content;
    content.attributes = patientAttributes();
    // The first 21 of these 25 entries belong to the rules behind the base five, which makes 5 +
    // 21 = 26 targets. The last four, from Acquisition Date to Patient Address, have no rule and
    // act as controls that must come through unchanged.
    content.attributes.insert(content.attributes.end(),
                              {{DCM_AccessionNumber, "ACC"},
                               {DCM_PatientComments, "pc"},
                               {DcmTagKey(0x0032, 0x4000), "sc"},
                               {DCM_SeriesDescription, "sd"},
                               {DCM_ReferringPhysicianName, "Ref^Doc"},
                               {DCM_ReferringPhysicianAddress, "Street"},
                               {DCM_ReferringPhysicianTelephoneNumbers, "556"},
                               {DCM_InstitutionName, "Hospital"},
                               {DCM_InstitutionalDepartmentName, "Dept"},
                               {DCM_InstitutionAddress, "Road"},
                               {DCM_PatientBirthDate, "19700523"},
                               {DcmTagKey(0x0032, 0x1040), "20010101"},
                               {DcmTagKey(0x0032, 0x1050), "20010102"},
                               {DCM_StudyDate, "20010103"},
                               {DcmTagKey(0x0032, 0x0034), "20010104"},
                               {DcmTagKey(0x0032, 0x0032), "20010105"},
                               {DCM_TreatmentDate, "20010106"},
                               {DCM_ReviewDate, "20010107"},
                               {DCM_PresentationCreationDate, "20010108"},
                               {DCM_SeriesDate, "20010109"},
                               {DCM_ContentDate, "20010110"},
                               {DCM_AcquisitionDate, "20010111"},
                               {DCM_StudyTime, "101010"},
                               {DCM_RETIRED_OtherPatientIDs, "OTHER"},
                               {DCM_PatientAddress, "Home"}});
    writeDicom(dir / "in.dcm", content);
    RunFixture run((dir / "in.dcm").string(), (dir / "out.dcm").string());
    run.parameters.singleFile = 1;
    run.parameters.physiciansName = "Dr Who";
    run.parameters.institutionName = "Clinic";
    run.run();
    // Stops here unless exactly one success was reported, since the checks below read out.dcm and
    // would mean nothing without it.
    ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
    EXPECT_TRUE(run.reportsOf(ReportError).empty());

    const auto out = dir / "out.dcm";
    // Builds the current day as the eight digits YYYYMMDD of a DICOM date. Flooring system_clock
    // to whole days gives the day in UTC, so the job's current date is expected in UTC as well.
    const std::string today = [] {
        const std::chrono::year_month_day d{
            std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
        char text[16];
        // The parts of year_month_day are class types and need the casts to pass through variable
        // arguments. Zero padding keeps the width fixed: month 3 prints as 03.
        std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(d.year()),
                      static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
        return std::string(text);
    }();
    // Three of the current-date rules are read back here; the tally of 26 checked at the end
    // counts the others. The birth date has its own treatment: 19700523 becomes 19700101, not
    // today.
    const std::pair<DcmTagKey, std::string> expected[] = {
        {DCM_PatientID, "0000001"},
        {DCM_PatientName, "Anonymized"},
        {DCM_PatientBirthName, "Anonymized"},
        {DCM_PatientMotherBirthName, "Anonymized"},
        {DCM_PatientTelephoneNumbers, "Anonymized"},
        {DCM_AccessionNumber, "Anonymized"},
        {DCM_PatientComments, "Anonymized"},
        {DcmTagKey(0x0032, 0x4000), "Anonymized"},
        {DCM_SeriesDescription, "Anonymized"},
        {DCM_ReferringPhysicianName, "Dr Who"},
        {DCM_ReferringPhysicianAddress, "Anonymized"},
        {DCM_ReferringPhysicianTelephoneNumbers, "Anonymized"},
        {DCM_InstitutionName, "Clinic"},
        {DCM_InstitutionalDepartmentName, "Anonymized"},
        {DCM_InstitutionAddress, "Anonymized"},
        {DCM_PatientBirthDate, "19700101"},
        {DCM_StudyDate, today},
        {DCM_ContentDate, today},
        {DCM_ReviewDate, today},
        {DCM_AcquisitionDate, "20010111"},
        {DCM_StudyTime, "101010"},
        {DCM_RETIRED_OtherPatientIDs, "OTHER"},
        {DCM_PatientAddress, "Home"}};
    for (const auto& [tag, value] : expected) {
        SCOPED_TRACE(tag.toString().c_str());
        EXPECT_EQ(readAttribute(out, tag).value, value);
    }
    // The position follows from the report order: 0 is the start line, 1 to 26 are the tag lines,
    // 27 is the tally. With fewer lines, at() throws instead of reading past the end.
    EXPECT_EQ(run.textsOf(ReportInfo).at(27), "File processing ended (modified tags: 26 of 26)");
}

// The total falls to five along with the count, because it is the number of rules in the table,
// not of attributes in the file.
TEST(RuleApplicationTest, AllFlagsOffAndFiveAttributesGiveFive) {
    TempDir dir;
    DicomContent content;
    content.attributes = patientAttributes();
    // Has a rule only while setAllDatesToCurrent is on, so here it must reach the output with its
    // own date.
    content.attributes.push_back({DCM_StudyDate, "20010103"});
    writeDicom(dir / "in.dcm", content);
    RunFixture run((dir / "in.dcm").string(), (dir / "out.dcm").string());
    run.parameters.singleFile = 1;
    setAllGroups(run.parameters, 0);
    run.run();
    EXPECT_TRUE(run.reportsOf(ReportError).empty());
    // One start line and five tag lines come first, which puts the tally at index 6.
    EXPECT_EQ(run.textsOf(ReportInfo).at(6), "File processing ended (modified tags: 5 of 5)");
    EXPECT_EQ(readAttribute(dir / "out.dcm", DCM_StudyDate).value, "20010103");
}

// Applies the rules directly to an empty data set, without run(), so every rule misses its
// attribute.
TEST(RuleApplicationTest, EveryRuleReportsOnceAndFailuresCountNothing) {
    RunFixture run("in", "out");
    AnonymizationJob job(run.parameters);
    // The 26 reports expected below come from this table, so it has to be built before the rules
    // are applied.
    job.buildTagRules();
    DcmFileFormat empty;
    // The result counts modified tags, so 26 misses give 0. The pair is handed on to the reports:
    // "p" must come back as the path and "n" as the name.
    EXPECT_EQ(job.applyTagRules(empty.getDataset(), {"p", "n"}), 0);
    const auto reports = run.progress.reports();
    ASSERT_EQ(reports.size(), 26u);
    for (const auto& [message, report] : reports) {
        EXPECT_EQ(report.code, ReportError);
        EXPECT_EQ(report.path, "p");
        EXPECT_EQ(report.name, "n");
    }
}
