// The single attribute operations and the per-patient numbering.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "JobTestSupport.h"
#include "TagOperations.h"

using namespace testing_support;
using namespace std::chrono;

namespace {

// The arguments follow the order in which the tests read best; TagRule itself takes the value
// before the treatment and the name last. The value stays empty for treatments that need none,
// such as Delete.
TagRule rule(DcmTagKey tag, const char* name, TagTreatment treatment, const char* value = "") {
    return {tag, value, treatment, name};
}

// Gives all values of the attribute, joined by backslashes, without searching inside sequences. A
// missing attribute gives "" just like an empty one, so tests that must tell them apart ask
// tagExists as well.
std::string valueOf(DcmItem& item, DcmTagKey tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value, OFFalse);
    return value.c_str();
}

// The order of the members matters: the job is built from the parameters of run, and data refers
// into file. The tests call single operations and never job.run(), so the folders "in" and "out"
// are never read.
struct OperationFixture : ::testing::Test {
    RunFixture run{"in", "out"};
    AnonymizationJob job{run.parameters};
    DcmFileFormat file;
    DcmDataset& data = *file.getDataset();
};

}  // namespace

using TagOperationsTest = OperationFixture;

// The steps share one dataset and build on each other: the name is New^Name by the time the empty
// value is written over it.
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
    // Separates an emptied attribute from a removed one, as both read back as "".
    EXPECT_TRUE(data.tagExists(DCM_PatientName));
    EXPECT_EQ(valueOf(data, DCM_PatientName), "");

    // Missing attributes are never created.
    result = job.replaceValue(
        &data, rule(DCM_PatientMotherBirthName, "Patients Mothers Birth Name", Replace, "x"));
    EXPECT_TRUE(result.bad());
    // The condition is bad although its code is 0, the code of success too. Callers have to ask
    // good() or bad() and cannot go by the code.
    EXPECT_EQ(result.code(), 0);
    EXPECT_STREQ(result.text(), "Can't find tag 'Patients Mothers Birth Name'.");
    EXPECT_FALSE(data.tagExists(DCM_PatientMotherBirthName));

    // Without a dataset, the operations answer with an error of their own instead of touching the
    // pointer.
    result = job.replaceValue(nullptr, name);
    EXPECT_STREQ(result.text(), "No dataset loaded yet!");
    EXPECT_STREQ(job.replacePatientId(nullptr, name, 1).text(), "No dataset loaded yet!");
}

TEST_F(TagOperationsTest, AttributeOnlyInsideASequenceIsMissingAndUntouched) {
    DcmItem* item = nullptr;
    // The item number -2 makes DCMTK append a new item, creating the sequence if it is missing.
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

// The year, the first four characters, is kept and month and day become 0101: 19700523 turns into
// 19700101. Of several values only the first is used and the others go. Seven digits are no date
// and stay as they are, and an empty or blank value is reported like a missing attribute.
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
        // A fresh dataset for each case, so that the absent one is not filled by the case before
        // it.
        DcmFileFormat f;
        DcmDataset& d = *f.getDataset();
        if (c.stored) d.putAndInsertString(DCM_PatientBirthDate, c.stored);
        const OFCondition result = job.resetBirthDate(&d, birth);
        EXPECT_EQ(result.good(), c.ok);
        EXPECT_STREQ(result.text(), c.text);
        // The operation neither creates a missing birth date nor removes one it cannot use.
        EXPECT_EQ(d.tagExists(DCM_PatientBirthDate), c.after != nullptr);
        // The blank value is left out, since its two spaces need not read back as the "" in its
        // row.
        if (c.after && c.stored && std::string(c.stored) != "  ") {
            EXPECT_EQ(valueOf(d, DCM_PatientBirthDate), c.after);
        }
    }
}

// DCMTK keeps the elements of a dataset sorted by tag, whatever the order of insertion. The cases
// therefore probe a search at both ends, between elements and in the gaps: Study Time, for
// example, falls between Study Date and the sequence.
TEST_F(TagOperationsTest, ARuleFindsItsAttributeAtTheTopLevelWhereverItStands) {
    data.putAndInsertString(DCM_StudyDate, "20010203");
    data.putAndInsertString(DCM_PatientName, "Doe^John");
    data.putAndInsertString(DCM_PatientID, "PID-1");
    data.putAndInsertString(DCM_ImageComments, "last");
    DcmItem* item = nullptr;
    data.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2);
    item->putAndInsertString(DCM_AccessionNumber, "inside an item");
    const struct {
        DcmTagKey tag;
        bool found;
    } cases[] = {
        {DCM_StudyDate, true},              // the first element
        {DCM_PatientName, true},            // between others
        {DCM_ImageComments, true},          // the last
        {DCM_StudyTime, false},             // missing, between two that are there
        {DCM_PatientBirthDate, false},      // missing, right after one that is there
        {DCM_PixelData, false},             // missing, past the last
        {DCM_SpecificCharacterSet, false},  // missing, before the first
        {DCM_AccessionNumber, false},       // in an item alone
    };
    for (const auto& c : cases) {
        const OFCondition result = job.replaceValue(&data, rule(c.tag, "Tag", Replace, "NEW"));
        EXPECT_EQ(result.good(), c.found) << c.tag.toString();
        EXPECT_STREQ(result.text(), c.found ? "Tag 'Tag' anonymized." : "Can't find tag 'Tag'.");
        OFString value;
        // Reading has to agree with replacing on what is there. For the missing tags it also shows
        // that the failed replacement created nothing.
        EXPECT_EQ(deid::readFirstValue(&data, c.tag, value).good(), c.found) << c.tag.toString();
        if (c.found) EXPECT_EQ(std::string(value.c_str()), "NEW");
    }
    EXPECT_EQ(valueOf(*item, DCM_AccessionNumber), "inside an item");
}

TEST_F(TagOperationsTest, SetCurrentDateWritesTheUtcDate) {
    // 00:30 on 15 March 2024 one hour east of UTC is still 14 March in UTC.
    const sys_days localMidnight = year{2024} / March / 15;
    // The clock stands at 23:30 on 14 March in UTC, so a date taken in local time would be one day
    // ahead.
    job.setClock([&] { return localMidnight + minutes(30) - hours(1); });
    // Two values are stored, to show that the new date replaces the whole value and not just the
    // first part.
    data.putAndInsertString(DCM_StudyDate, "19990101\\19990202");
    data.putAndInsertString(DCM_SeriesDate, "");
    const OFCondition result =
        job.setCurrentDate(&data, rule(DCM_StudyDate, "Study Date", SetCurrentDate));
    EXPECT_TRUE(result.good());
    EXPECT_STREQ(result.text(), "Tag 'Study Date' reset to 20240314");
    EXPECT_EQ(valueOf(data, DCM_StudyDate), "20240314");

    // The clock is asked anew for every call.
    job.setClock([&] { return localMidnight + hours(2); });
    // The clock now stands at 02:00 UTC on 15 March. A date remembered from the first call would
    // still be the 14th.
    EXPECT_STREQ(
        job.setCurrentDate(&data, rule(DCM_StudyDate, "Study Date", SetCurrentDate)).text(),
        "Tag 'Study Date' reset to 20240315");

    // An empty date counts as missing here and is left empty, whereas replaceValue fills an empty
    // attribute.
    const OFCondition empty =
        job.setCurrentDate(&data, rule(DCM_SeriesDate, "Series Date", SetCurrentDate));
    EXPECT_STREQ(empty.text(), "Can't find tag 'Series Date'.");
    EXPECT_EQ(valueOf(data, DCM_SeriesDate), "");
}

// Dropped leading zeros would show at once: 9 October 2099 has to be 20991009, not 2099109.
TEST_F(TagOperationsTest, SetCurrentDateWritesEveryDigitOfTheDay) {
    // Days across the clock's range, with a zero in each place of the date.
    const struct {
        sys_days day;
        const char* written;
    } cases[] = {
        {year{2024} / December / 31, "20241231"}, {year{2000} / February / 29, "20000229"},
        {year{1970} / January / 1, "19700101"},   {year{2099} / October / 9, "20991009"},
        {year{1700} / July / 20, "17000720"},     {year{2261} / May / 10, "22610510"},
    };
    for (const auto& c : cases) {
        // Noon matters for days before 1970, whose count from the epoch is negative. Rounding
        // towards zero instead of down would turn noon on 20 July 1700 into 21 July.
        job.setClock([&] { return c.day + hours(12); });
        // The old date is put back in each round, so that a date left by the round before cannot
        // pass for a new one.
        data.putAndInsertString(DCM_StudyDate, "19990101");
        EXPECT_STREQ(
            job.setCurrentDate(&data, rule(DCM_StudyDate, "Study Date", SetCurrentDate)).text(),
            (std::string("Tag 'Study Date' reset to ") + c.written).c_str());
        EXPECT_EQ(valueOf(data, DCM_StudyDate), c.written);
    }
}

TEST_F(TagOperationsTest, DeleteTag) {
    data.putAndInsertString(DCM_AccessionNumber, "A");
    const auto accession = rule(DCM_AccessionNumber, "Accession Number", Delete);
    EXPECT_STREQ(job.deleteTag(&data, accession).text(), "Tag deleted");
    EXPECT_FALSE(data.tagExists(DCM_AccessionNumber));
    // The attribute is gone after the first call, so deleting it again is an error and not a
    // silent success.
    const OFCondition again = job.deleteTag(&data, accession);
    EXPECT_TRUE(again.bad());
    EXPECT_STREQ(again.text(), "Can't delete tag");
}

// Numbers the Patient IDs of a run's files, in file order, as the first rule does.
std::vector<std::string> numbered(const std::vector<const char*>& ids, const std::string& first,
                                  std::vector<PatientIdEntry>* mapAfter = nullptr) {
    // One job serves the whole list, so its map of old and new IDs carries over from file to file,
    // while each ID gets a dataset of its own. The first new ID is set before the job is made and
    // its rules are built.
    RunFixture run("in", "out");
    run.parameters.newPatientId = first;
    AnonymizationJob job(run.parameters);
    job.buildTagRules();
    // The numbering relies on the Patient ID's rule being the first in the list, and on
    // buildTagRules having filled that list.
    const TagRule idRule = job.tagRules().front();
    std::vector<std::string> result;
    for (const char* id : ids) {
        DcmFileFormat f;
        // A null pointer stands for a file without a Patient ID; an empty string would store an
        // empty one.
        if (id) f.getDataset()->putAndInsertString(DCM_PatientID, id);
        const OFCondition r = job.replacePatientId(f.getDataset(), idRule, 1);
        // An error takes the place of the ID, so the results keep the positions of the files.
        result.push_back(r.good() ? valueOf(*f.getDataset(), DCM_PatientID)
                                  : "error: " + std::string(r.text()));
    }
    // Replaces what the caller's vector held, so a vector used for several calls shows the last
    // one only.
    if (mapAfter) *mapAfter = job.patientIdMap().entries();
    return result;
}

// A number goes to each new patient in the order of first appearance. The second "12" gets 0000001
// again and uses up no number, so "56" becomes 0000003.
TEST(PatientIdMapTest, NumberingPerPatient) {
    std::vector<PatientIdEntry> map;
    EXPECT_EQ(numbered({"12", "34", "12", "56"}, "0000001", &map),
              (std::vector<std::string>{"0000001", "0000002", "0000001", "0000003"}));
    // Four files, but three patients: the entries stand in the order in which the IDs were first
    // met, which makes "56" the entry at index 2.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].oldId, "12");
    EXPECT_EQ(map[2].oldId, "56");

    std::vector<const char*> ten;
    // The strings are copied because the list holds bare pointers, and the text made by to_string
    // is gone at the end of the statement. They are freed after use.
    for (int i = 1; i <= 10; ++i) ten.push_back(strdup(std::to_string(i * 11).c_str()));
    // The number is put after the leading zeros of the first ID, whose count stays the same:
    // "000000" and 10 make 00000010, eight characters where the first nine IDs have seven.
    EXPECT_EQ(numbered(ten, "0000001").back(), "00000010");
    for (const char* id : ten) free(const_cast<char*>(id));

    // An ID that cannot be read: an error, and nothing remembered.
    EXPECT_EQ(
        numbered({"12", nullptr, "34"}, "0000001", &map),
        (std::vector<std::string>{"0000001", "error: Can't find tag 'Patient ID'.", "0000002"}));
    // The file without an ID left no entry and took no number, which is why "34" got 0000002.
    EXPECT_EQ(map.size(), 2u);
}

// Two blanks and three blanks are the same patient, remembered under the empty ID. It takes a
// number like any other, here the second, so "34" moves on to 0000003.
TEST(PatientIdMapTest, BlankIdsAreOnePatientOfTheirOwn) {
    std::vector<PatientIdEntry> map;
    EXPECT_EQ(numbered({"12", "  ", "34", "   ", "12"}, "0000001", &map),
              (std::vector<std::string>{"0000001", "0000002", "0000003", "0000002", "0000001"}));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[1].oldId, "");
}

TEST(PatientIdMapTest, EmptyNewIdEmptiesEveryIdAndRemembersNothing) {
    std::vector<PatientIdEntry> map;
    // The results are plain empty strings and not texts starting with "error: ", so each
    // replacement succeeded.
    EXPECT_EQ(numbered({"12", "34", "12"}, "", &map), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(map.empty());
}

// Each call of numbered makes a new job with an empty map. The ID "34" is therefore 0000002 in the
// first run and 0000001 in the second, where it comes first.
TEST(PatientIdMapTest, NumberingRestartsWithEveryRun) {
    EXPECT_EQ(numbered({"12", "34"}, "0000001"), (std::vector<std::string>{"0000001", "0000002"}));
    EXPECT_EQ(numbered({"34", "12"}, "0000001"), (std::vector<std::string>{"0000001", "0000002"}));
}

namespace {

// An attribute stored with a VR of the writer's choosing, as converters do
// (UN in explicit VR files, or plainly a wrong VR): `bytes` is its value as
// it stands in a little-endian file. A sequence gets one item that holds the
// bytes as a Patient's Name.
struct Forced {
    DcmTagKey tag;
    DcmEVR vr;
    // For the number VRs the length has to be a multiple of the unit: 2 bytes for US, 4 for AT, 8
    // for FD. That is why those rows below use texts such as "Doe^John" with its 8 bytes.
    std::string bytes;
};

// Copies the bytes into properly aligned numbers instead of casting the pointer; bytes that do not
// fill a whole number are dropped. Eight bytes give four Uint16 or one Float64. The numbers keep
// the byte order of the host, so the text stands unchanged in a little-endian file when the host
// is little-endian too.
template <typename T>
std::vector<T> valuesOf(const std::string& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Builds the element with the VR asked for, where putAndInsertString would take the one from the
// dictionary. A failed assertion leaves only this helper, and the calling test goes on. Once
// inserted, the element belongs to the item and replaces one of the same tag.
void insertForced(DcmItem& item, const Forced& forced) {
    DcmElement* element = nullptr;
    ASSERT_TRUE(
        DcmItem::newDicomElementWithVR(element, DcmTag(forced.tag, DcmVR(forced.vr))).good());
    OFCondition put = EC_Normal;
    // A DCMTK element takes values only through the put method that fits its VR and answers others
    // with an error, hence a branch for each kind.
    switch (forced.vr) {
        case EVR_US:
            put = element->putUint16Array(valuesOf<Uint16>(forced.bytes).data(),
                                          forced.bytes.size() / 2);
            break;
        case EVR_AT:  // counted in tags of two 16-bit numbers
            put = element->putUint16Array(valuesOf<Uint16>(forced.bytes).data(),
                                          forced.bytes.size() / 4);
            break;
        case EVR_FD:
            put = element->putFloat64Array(valuesOf<Float64>(forced.bytes).data(),
                                           forced.bytes.size() / 8);
            break;
        case EVR_SQ: {
            auto* inner = new DcmItem;
            inner->putAndInsertString(DCM_PatientName, forced.bytes.c_str());
            // The sequence owns the item from here on, so it is not deleted by hand.
            put = static_cast<DcmSequenceOfItems*>(element)->insert(inner);
            break;
        }
        case EVR_UN:
        case EVR_OB:
            put = element->putUint8Array(reinterpret_cast<const Uint8*>(forced.bytes.data()),
                                         forced.bytes.size());
            break;
        default:  // a string VR
            put = element->putString(forced.bytes.data(), static_cast<Uint32>(forced.bytes.size()));
    }
    ASSERT_TRUE(put.good()) << put.text();
    ASSERT_TRUE(item.insert(element, OFTrue).good());
}

// A DcmTag made from a bare key looks up its VR in DCMTK's data dictionary.
DcmEVR dictionaryVR(const DcmTagKey& tag) { return DcmTag(tag).getEVR(); }

// The VR the element really has, which may differ from the dictionary's. A missing attribute gives
// EVR_UNKNOWN, which fails the comparison with a known VR.
DcmEVR storedVR(DcmItem& item, const DcmTagKey& tag) {
    DcmElement* element = nullptr;
    return item.findAndGetElement(tag, element, OFFalse).good() ? element->ident() : EVR_UNKNOWN;
}

}  // namespace

TEST(ForeignVRTest, ANewValueIsWrittenWithTheDictionaryVRAndNoOldByteSurvives) {
    using namespace std::chrono;
    // 09:00 UTC on 14 March 2024, the source of the 20240314 expected for the Study Date.
    const auto today = sys_days{year{2024} / March / 14} + hours(9);
    const struct {
        Forced stored;
        const char* expected;  // nullptr: the value of the rule
    } cases[] = {
        {{DCM_PatientID, EVR_UN, "PID-4711"}, nullptr},
        {{DCM_PatientName, EVR_UN, "Doe^John"}, nullptr},
        {{DCM_PatientName, EVR_FD, "Doe^John"}, nullptr},
        {{DCM_PatientBirthName, EVR_US, "Smith^Jo"}, nullptr},
        {{DCM_InstitutionName, EVR_AT, "Hospital"}, nullptr},
        {{DCM_PatientMotherBirthName, EVR_SQ, "Mother^Mary"}, nullptr},
        {{DCM_ReferringPhysicianName, EVR_LO, "House^Greg"}, nullptr},
        {{DCM_PatientBirthDate, EVR_UN, "19700523"}, "19700101"},
        {{DCM_StudyDate, EVR_UN, "20010203"}, "20240314"},
    };
    // Each case goes through a whole run in both ways of saving, because the old bytes could
    // survive in either: copied from the source while streaming, or kept in a loaded element.
    for (const bool straightforward : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.stored.tag.toString().c_str()) + " as " +
                         DcmVR(c.stored.vr).getVRName() +
                         (straightforward ? ", all loaded" : ", streamed"));
            TempDir dir;
            fs::create_directories(dir / "in");
            {
                DcmFileFormat file;
                DcmDataset& data = *file.getDataset();
                // The file's meta header takes its SOP class and instance UIDs from these two.
                data.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
                data.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
                // The patient check needs one of the two readable as they are.
                data.putAndInsertString(
                    c.stored.tag == DCM_PatientID ? DCM_PatientName : DCM_PatientID, "X");
                insertForced(data, c.stored);
                ASSERT_TRUE(
                    file.saveFile((dir / "in/a.dcm").c_str(), EXS_LittleEndianExplicit).good());
            }
            RunFixture run((dir / "in").string(), (dir / "out").string());
            fs::create_directories(dir / "out");
            AnonymizationJob job(run.parameters);
            job.setStraightforward(straightforward);
            job.setClock([&] { return today; });
            job.run();

            // The rules are looked up after the run, which builds them. The iterator points into
            // the job's own list, so the job has to live on while it is used.
            const auto rule = std::find_if(job.tagRules().begin(), job.tagRules().end(),
                                           [&](const TagRule& r) { return r.tag == c.stored.tag; });
            ASSERT_NE(rule, job.tagRules().end());
            // Most rows expect the value of the rule itself. The two dates name theirs, as one
            // comes from the stored year and the other from the clock.
            const std::string expected = c.expected ? c.expected : rule->value.c_str();
            // The rule's report is its success; the output holds the new
            // value with the dictionary VR, and none of the old bytes.
            const std::vector<std::string> infos = run.textsOf(ReportInfo);
            // The quotes around the name keep a rule from matching a longer name that contains its
            // own. Exactly one info report may name the rule.
            EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                                    [&](const std::string& t) {
                                        return t.find("'" + rule->displayName + "'") !=
                                               std::string::npos;
                                    }),
                      1);
            const fs::path output = dir / "out/a.dcm";
            DcmFileFormat saved;
            ASSERT_TRUE(saved.loadFile(output.c_str()).good());
            // A Referring Physician's Name stored as LO, for instance, has to come back as PN.
            EXPECT_EQ(storedVR(*saved.getDataset(), c.stored.tag), dictionaryVR(c.stored.tag));
            EXPECT_EQ(valueOf(*saved.getDataset(), c.stored.tag), expected);
            // Searches the raw file and not the parsed dataset, so a remnant outside the
            // attribute's value would be found too.
            EXPECT_EQ(readBytes(output).find(c.stored.bytes), std::string::npos);
        }
    }
}

// The patient is recognized by the characters stored, not by their type. In the US row, "12" is
// one 16-bit number, 12849 when read as little-endian; it still has to be taken as the text "12"
// to meet the same patient.
TEST(ForeignVRTest, OnePatientKeepsOneNewIdWhateverTheVRItsIdIsStoredWith) {
    RunFixture run("in", "out");
    AnonymizationJob job(run.parameters);
    job.buildTagRules();
    const TagRule idRule = job.tagRules().front();
    const struct {
        Forced stored;
        // Also an index into newIds: files 0, 2 and 5 point to themselves, the others to an
        // earlier file whose new ID they must repeat.
        std::size_t patient;  // the position of the patient's first file
    } files[] = {
        {{DCM_PatientID, EVR_LO, "12"}, 0},   {{DCM_PatientID, EVR_UN, "12"}, 0},
        {{DCM_PatientID, EVR_UN, "13"}, 2},   {{DCM_PatientID, EVR_US, "12"}, 0},
        {{DCM_PatientID, EVR_UN, "12  "}, 0},  // padding is no part of the value
        {{DCM_PatientID, EVR_UN, "1\\"}, 5},   // the first of two values, "1"
    };
    std::vector<std::string> newIds;
    for (const auto& f : files) {
        SCOPED_TRACE(std::string(DcmVR(f.stored.vr).getVRName()) + " " + f.stored.bytes);
        DcmFileFormat file;
        DcmDataset& data = *file.getDataset();
        insertForced(data, f.stored);
        const OFCondition result = job.replacePatientId(&data, idRule, 1);
        EXPECT_STREQ(result.text(), "Tag 'Patient ID' anonymized.");
        // Whatever the VR was before, the new ID is stored as LO, the dictionary's VR for it.
        EXPECT_EQ(storedVR(data, DCM_PatientID), EVR_LO);
        newIds.push_back(valueOf(data, DCM_PatientID));
        EXPECT_EQ(newIds.back(), newIds[f.patient]);
    }
    // The patients are "12", "13" and "1". The first file of each is only compared with itself
    // above, so it takes the count of distinct new IDs to show that no two patients share one.
    EXPECT_EQ(job.patientIdMap().entries().size(), 3u);
    EXPECT_EQ(std::set<std::string>(newIds.begin(), newIds.end()).size(), 3u);
}
