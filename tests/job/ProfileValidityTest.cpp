// Runs with the profile over objects whose modules need what the table
// would take away, over documents no search can read, and over sources
// whose values equal what the profile writes itself.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "ProfileTestSupport.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// One file through a run with the profile on.
struct OneFileRun : ProfileFolderRun {
    OneFileRun(bool keepIntervals, bool currentDates) {
        parameters.singleFile = 0;
        parameters.keepIntervals = keepIntervals ? 1 : 0;
        parameters.setAllDatesToCurrent = currentDates ? 1 : 0;
    }
    std::vector<fs::path> outputs() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "out"))
            if (entry.is_regular_file()) found.push_back(entry.path());
        return found;
    }
};

void putDocument(DcmItem& item, const char* mime, const std::string& bytes) {
    item.putAndInsertString(DCM_MIMETypeOfEncapsulatedDocument, mime);
    item.putAndInsertUint8Array(DCM_EncapsulatedDocument,
                                reinterpret_cast<const Uint8*>(bytes.data()), bytes.size());
}

std::string text(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    if (item.findAndGetOFStringArray(tag, value).bad()) return "(none)";
    return value.c_str();
}

// The items of the item's sequence, or -1 without the sequence.
long itemsOf(DcmItem& item, const DcmTagKey& tag) {
    DcmElement* element = nullptr;
    if (item.findAndGetElement(tag, element).bad() || element->ident() != EVR_SQ) return -1;
    return static_cast<long>(static_cast<DcmSequenceOfItems*>(element)->card());
}

TEST(ProfileValidity, ModulesKeepWhatTheyNeedDocumentsAreRefusedAndOurOwnValuesAreNoLeak) {
    const std::string pdf = "%PDF-1.4\n(Report for Quixote Alonso, LM-884213)\n%%EOF\n";
    const std::string cda = "<ClinicalDocument><name>Quixote Alonso</name></ClinicalDocument>";
    const char* refused =
        "Encapsulated document: its content cannot be checked; the file is not written.";
    const struct {
        const char* fault;
        bool keepIntervals;
        bool currentDates;  // the rule that sets the dates to today's (one is the creation date)
        std::function<void(DcmDataset&)> make;
        const char* refusal;  // null: the file is written
        std::function<void(DcmDataset&)> check;
    } cases[] = {
        // Documents: refused, not emptied to two zero bytes.
        {"encapsulated PDF", false, true,
         [&](DcmDataset& d) {
             d.putAndInsertString(DCM_SOPClassUID, UID_EncapsulatedPDFStorage);
             delete d.remove(DCM_PixelData);
             putDocument(d, "application/pdf", pdf);
         },
         refused, nullptr},
        {"encapsulated CDA", false, true,
         [&](DcmDataset& d) {
             d.putAndInsertString(DCM_SOPClassUID, UID_EncapsulatedCDAStorage);
             delete d.remove(DCM_PixelData);
             putDocument(d, "text/XML", cda);
         },
         refused, nullptr},
        {"document inside an item", false, true,
         [&](DcmDataset& d) {
             DcmItem* item = nullptr;
             d.findOrCreateSequenceItem(DCM_ReferencedRequestSequence, item, -2);
             putDocument(*item, "application/pdf", pdf);
         },
         refused, nullptr},
        {"document two items deep, in a sequence's second item", false, true,
         [&](DcmDataset& d) {
             DcmItem* outer = nullptr;
             d.findOrCreateSequenceItem(DCM_ContentSequence, outer, -2);
             d.findOrCreateSequenceItem(DCM_ContentSequence, outer, -2);
             DcmItem* inner = nullptr;
             outer->findOrCreateSequenceItem(DCM_ContentSequence, inner, -2);
             putDocument(*inner, "text/XML", cda);
         },
         refused, nullptr},
        // Validity: a presentation state's Type 1 creation date and time
        // take dummies instead of going.
        {"presentation creation date and time", false, false,
         [](DcmDataset& d) {
             d.putAndInsertString(DCM_SOPClassUID, UID_GrayscaleSoftcopyPresentationStateStorage);
             d.putAndInsertString(DCM_PresentationCreationDate, "20240102");
             d.putAndInsertString(DCM_PresentationCreationTime, "101112");
         },
         nullptr,
         [](DcmDataset& out) {
             EXPECT_EQ(text(out, DCM_PresentationCreationDate), "19000101");
             EXPECT_EQ(text(out, DCM_PresentationCreationTime), "000000");
         }},
        // A top-level reference to the study (Type 3) goes whole instead
        // of staying without items; in a request's item (Type 2) it stays,
        // empty.
        {"top-level Referenced Study Sequence", false, true,
         [](DcmDataset& d) {
             DcmItem* study = nullptr;
             d.findOrCreateSequenceItem(DCM_ReferencedStudySequence, study, -2);
             study->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.3.1.2.3.1");
             study->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.826.0.1.3680043.9.77");
             DcmItem* request = nullptr;
             d.findOrCreateSequenceItem(DCM_ReferencedRequestSequence, request, -2);
             request->findOrCreateSequenceItem(DCM_ReferencedStudySequence, study, -2);
             study->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.3.1.2.3.1");
         },
         nullptr,
         [](DcmDataset& out) {
             EXPECT_EQ(itemsOf(out, DCM_ReferencedStudySequence), -1);
             DcmItem* request = nullptr;
             ASSERT_TRUE(out.findAndGetSequenceItem(DCM_ReferencedRequestSequence, request).good());
             EXPECT_EQ(itemsOf(*request, DCM_ReferencedStudySequence), 0);
         }},
        // Patient's Birth Time goes, with the intervals kept as without.
        {"birth time, intervals kept", true, true,
         [](DcmDataset& d) { d.putAndInsertString(DCM_PatientBirthTime, "083015"); }, nullptr,
         [](DcmDataset& out) { EXPECT_FALSE(out.tagExists(DCM_PatientBirthTime)); }},
        {"birth time", false, true,
         [](DcmDataset& d) { d.putAndInsertString(DCM_PatientBirthTime, "083015"); }, nullptr,
         [](DcmDataset& out) { EXPECT_FALSE(out.tagExists(DCM_PatientBirthTime)); }},
        // Yield: the profile's dummy date as the birth date, beside the
        // dummy dates the profile writes, is written.
        {"birth date of the dummy date", false, false,
         [](DcmDataset& d) {
             d.putAndInsertString(DCM_PatientBirthDate, "19000101");
             d.putAndInsertString(DCM_SOPClassUID, UID_GrayscaleSoftcopyPresentationStateStorage);
             d.putAndInsertString(DCM_ContentDate, "20240102");  // Z/D: the dummy date
         },
         nullptr, [](DcmDataset& out) { EXPECT_EQ(text(out, DCM_ContentDate), "19000101"); }},
        // A name part of X's, beside a mask of the other part.
        {"name part of X's", false, true,
         [](DcmDataset& d) {
             d.putAndInsertString(DCM_PatientName, "XXXX^Anna");
             d.putAndInsertString(DCM_WindowCenterWidthExplanation, "Anna preset");
         },
         nullptr,
         [](DcmDataset& out) {
             EXPECT_EQ(text(out, DCM_WindowCenterWidthExplanation), "XXXX preset");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // A row's failed assertion ends that row alone.
        [&] {
            OneFileRun run(c.keepIntervals, c.currentDates);
            PhiFile phi;
            c.make(*phi.file.getDataset());
            ASSERT_TRUE(
                phi.file.saveFile((run.dir / "in" / "a.dcm").c_str(), EXS_LittleEndianExplicit)
                    .good());
            run.run();
            const std::vector<std::string> errors = run.textsOf(ReportError);
            if (c.refusal) {
                EXPECT_NE(std::find(errors.begin(), errors.end(), c.refusal), errors.end())
                    << ::testing::PrintToString(errors);
                EXPECT_TRUE(run.outputs().empty());
                EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
                return;
            }
            ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u) << ::testing::PrintToString(errors);
            const std::vector<fs::path> outputs = run.outputs();
            ASSERT_EQ(outputs.size(), 1u);
            DcmFileFormat out;
            ASSERT_TRUE(out.loadFile(outputs.front().c_str()).good());
            c.check(*out.getDataset());
        }();
    }
}

}  // namespace
