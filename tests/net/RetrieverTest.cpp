// Pulling studies from Orthanc as the PACS: a C-FIND at study level by
// accession number or patient ID, then C-MOVE to storescp (registered with
// Orthanc as a move destination) or C-GET into a folder of our own.
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "OrthancPeer.h"
#include "Retriever.h"
#include "Storescp.h"

namespace {

using namespace net_testing;
using obscurion::net::Peer;
using obscurion::net::QueryKey;
using obscurion::net::readValueList;
using obscurion::net::RetrieveCounts;
using obscurion::net::Retriever;
using testing_support::readAttribute;
using testing_support::TempDir;
using testing_support::writeBytes;
using testing_support::writeDicom;
using testing_support::net::freePort;
using testing_support::net::waitUntil;

// Orthanc holding two studies of two patients (three and two instances),
// stored by storescu, and storescp as the move destination it knows.
class RetrieverTest : public ::testing::Test {
  protected:
    // The destination listens before Orthanc starts. The wait for 3 + 2 = 5 instances makes sure
    // that each test queries a complete store.
    void SetUp() override {
        ASSERT_TRUE(destination.start());
        ASSERT_TRUE(orthanc.start()) << orthanc.logText();
        store("PAT-1", "ACC-1", studyOne, 3);
        store("PAT-2", "ACC-2", studyTwo, 2);
        ASSERT_TRUE(waitUntil([&] { return orthanc.instanceCount() == 5; })) << orthanc.logText();
    }
    // Stores the instances one storescu run at a time. It returns void because ASSERT_EQ needs
    // that; a failure leaves only this method, but gtest then skips the test body.
    void store(const std::string& patient, const std::string& accession, const std::string& study,
               int instances) {
        for (int i = 0; i < instances; ++i) {
            const auto file = input / (accession + "-" + std::to_string(i) + ".dcm");
            writeDicom(file, studyInstance(patient, accession, study));
            // studyInstance is given no SOP Instance UID, so it is read back from the written file
            // to know what a retrieval must bring.
            uidsOf[study].insert(readAttribute(file, DCM_SOPInstanceUID).value);
            ASSERT_EQ(
                runQuietly("storescu -aec PACS 127.0.0.1 " + std::to_string(orthanc.dicomPort()) +
                           " " + testing_support::quoted(file.string())),
                0);
        }
    }
    // Each call makes a new Retriever, but all of them log into the same lines, so logged() covers
    // everything the test has done so far. The callback holds this fixture, so a Retriever must
    // not outlive it.
    Retriever retriever() {
        return Retriever(Peer{"PACS", "127.0.0.1", orthanc.dicomPort()}, "OBSCURION",
                         [this](const std::string& line) { lines.push_back(line); });
    }
    std::string logged() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    Storescp destination{"GATEWAY"};
    // Reads destination.port() while being built, so destination has to be declared first. Members
    // are destroyed in reverse order, which also ends Orthanc before its move destination.
    OrthancPeer orthanc{"PACS", {{"gateway", "GATEWAY", "127.0.0.1", destination.port()}}};
    TempDir input;
    std::string studyOne = newUid();
    std::string studyTwo = newUid();
    // Multisets by study UID: an instance that arrived twice would make the comparison fail, where
    // a plain set would hide it.
    std::map<std::string, std::multiset<std::string>> uidsOf;
    std::vector<std::string> lines;
};

TEST_F(RetrieverTest, AMoveByAccessionNumberBringsOnlyTheStudyAskedFor) {
    // "GATEWAY" is the AE title under which Orthanc knows the storescp of this fixture; the
    // instances go there and not to the Retriever.
    const auto counts = retriever().retrieveByMove(QueryKey::accessionNumber, {"ACC-1"}, "GATEWAY");
    EXPECT_EQ(counts.studiesFound, 1);
    EXPECT_EQ(counts.instancesMoved, 3);
    EXPECT_EQ(counts.instancesFailed, 0);
    EXPECT_EQ(counts.queriesFailed, 0) << logged();
    // The move's final answer comes after the last C-STORE was acknowledged.
    EXPECT_EQ(destination.receivedInstances(), uidsOf[studyOne]);
    EXPECT_NE(logged().find("Query of accession number ACC-1 at PACS@127.0.0.1:" +
                            std::to_string(orthanc.dicomPort()) + " found 1 study"),
              std::string::npos)
        << logged();
}

TEST_F(RetrieverTest, PatientIdsFindEachStudyOnceAndUnknownOnesFindNothing) {
    RetrieveCounts counts;
    // PAT-2 is asked for twice but its study counts once, and the results follow the order of the
    // values: studyTwo, then studyOne. NOBODY matches nothing, which is an answer and not a failed
    // query.
    const auto studies =
        retriever().findStudies(QueryKey::patientId, {"PAT-2", "NOBODY", "PAT-2", "PAT-1"}, counts);
    EXPECT_EQ(studies, (std::vector<std::string>{studyTwo, studyOne}));
    EXPECT_EQ(counts.studiesFound, 2);
    EXPECT_EQ(counts.queriesFailed, 0);
    EXPECT_NE(logged().find("Query of patient ID NOBODY"), std::string::npos);
    EXPECT_NE(logged().find("found 0 studies"), std::string::npos) << logged();
}

TEST_F(RetrieverTest, AGetByPatientIdWritesTheStudyIntoOurFolder) {
    TempDir folder;
    std::vector<std::filesystem::path> handed;
    // The callback collects the path of each file handed over, so the files can be compared with
    // what was stored.
    const auto counts = retriever().retrieveByGet(
        QueryKey::patientId, {"PAT-2"}, folder.path(),
        [&](const std::filesystem::path& file) { handed.push_back(file); });
    EXPECT_EQ(counts.studiesFound, 1);
    EXPECT_EQ(counts.instancesMoved, 2) << logged();
    EXPECT_EQ(counts.queriesFailed, 0) << logged();
    std::multiset<std::string> received;
    for (const auto& file : handed) {
        received.insert(readAttribute(file, DCM_SOPInstanceUID).value);
        EXPECT_EQ(readAttribute(file, DCM_PatientID).value, "PAT-2");
    }
    EXPECT_EQ(received, uidsOf[studyTwo]);
    // Nothing but the named instances: no temporary left behind.
    EXPECT_EQ(testing_support::filesIn(folder.path()).size(), 2u);
    // C-GET brings the instances back over the association that asked for them, so the move
    // destination must stay empty.
    EXPECT_EQ(destination.receivedCount(), 0u);
}

TEST_F(RetrieverTest, PatternsAndAnUnknownMoveDestinationAreFailuresNotMatches) {
    // In DICOM matching, '*' is a wildcard and a backslash separates several values, so either
    // could bring studies nobody named. Each value counts as one failed query, 2 in all, and
    // nothing is moved.
    auto counts =
        retriever().retrieveByMove(QueryKey::accessionNumber, {"ACC-*", "A\\B"}, "GATEWAY");
    EXPECT_EQ(counts.studiesFound, 0);
    EXPECT_EQ(counts.queriesFailed, 2) << logged();
    EXPECT_EQ(destination.receivedCount(), 0u);

    // The query itself succeeds, so one study is found; the move then fails because Orthanc has no
    // modality with this AE title. The counts are replaced, not added to those above.
    counts = retriever().retrieveByMove(QueryKey::accessionNumber, {"ACC-2"}, "UNKNOWNAE");
    EXPECT_EQ(counts.studiesFound, 1);
    EXPECT_EQ(counts.instancesMoved, 0);
    EXPECT_EQ(counts.queriesFailed, 1) << logged();
    EXPECT_NE(logged().find("to UNKNOWNAE failed: status 0x"), std::string::npos) << logged();
}

// The answer has three states: true and false come from a peer that was reached, and no value
// means that none was.
TEST_F(RetrieverTest, TellsWhetherThePeerOffersGet) {
    EXPECT_EQ(retriever().offersGet(), std::optional<bool>(true));
    // storescp takes storage alone.
    Retriever toStorescp(Peer{"GATEWAY", "127.0.0.1", destination.port()}, "OBSCURION", nullptr);
    EXPECT_EQ(toStorescp.offersGet(), std::optional<bool>(false));
    // Nothing is expected to listen on a port that freePort just returned, so the connection
    // fails.
    Retriever toNobody(Peer{"NOBODY", "127.0.0.1", freePort()}, "OBSCURION", nullptr);
    EXPECT_EQ(toNobody.offersGet(), std::nullopt);
}

TEST(ValueList, OneValueALineWithBlankLinesSpacesAndAByteOrderMarkDropped) {
    TempDir folder;
    // The literal is split after the byte order mark because a hex escape takes every hex digit
    // that follows: "\xBFACC" would read as one number. The text covers a carriage return, an
    // empty line, outer spaces around "ACC 2" whose inner space stays, a line with only a tab, and
    // a last line without a newline.
    writeBytes(folder / "list.txt",
               "\xEF\xBB\xBF"
               "ACC-1\r\n\n  ACC 2  \n\t\nACC-3");
    std::string error;
    const auto values = readValueList(folder / "list.txt", error);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<std::string>{"ACC-1", "ACC 2", "ACC-3"}));

    EXPECT_FALSE(readValueList(folder / "missing.txt", error).has_value());
    EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
