// C-STORE to Orthanc: each file in its own transfer syntax where Orthanc
// accepts it, converted without loss where it does not, and a plain outcome
// for what cannot be sent.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "OrthancPeer.h"
#include "StoreSender.h"
#include "Storescp.h"

namespace {

using namespace net_testing;
using obscurion::net::Peer;
using obscurion::net::StoreOutcome;
using obscurion::net::StoreSender;
using testing_support::readAttribute;
using testing_support::TempDir;
using testing_support::writeDicom;
using testing_support::net::freePort;

Peer peerOf(const OrthancPeer& orthanc) {
    return {orthanc.aeTitle(), "127.0.0.1", orthanc.dicomPort()};
}

// The transfer syntax Orthanc received an instance in, by its SOP Instance UID.
std::map<std::string, std::string> syntaxesByInstance(const OrthancPeer& orthanc) {
    // Keyed by UID, so two instances with the same UID would share one entry. The tests therefore
    // compare the map's size first and only then use at(), which throws for a UID that did not
    // arrive.
    std::map<std::string, std::string> syntaxes;
    for (const std::string& id : orthanc.instances()) {
        syntaxes[orthanc.tags(id)["SOPInstanceUID"]] = orthanc.metadata(id, "TransferSyntax");
    }
    return syntaxes;
}

// googletest builds a new fixture for each test, so the folder, the study UID and the list of
// files start afresh every time. The files written within one test belong to one study and differ
// in patient ID and accession number.
class StoreSenderTest : public ::testing::Test {
  protected:
    // Derives the patient ID and accession number from the name, so "ebe.dcm" belongs to patient
    // "PAT-ebe.dcm". The path goes to the end of `files`, and the tests rely on that order when
    // they index the outcomes. The UID returned is read back from the file on disk, which makes it
    // the key to look up in syntaxesByInstance.
    std::string write(const std::string& name, E_TransferSyntax syntax) {
        const auto file = input / name;
        writeDicom(file, studyInstance("PAT-" + name, "ACC-" + name, study, syntax));
        files.push_back(file);
        return readAttribute(file, DCM_SOPInstanceUID).value;
    }
    TempDir input;
    std::string study = newUid();
    std::vector<std::filesystem::path> files;
};

TEST_F(StoreSenderTest, SendsEachFileInItsOwnSyntaxWhereAccepted) {
    OrthancPeer orthanc("STOREDEST");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    const std::string explicitLittle = write("ele.dcm", EXS_LittleEndianExplicit);
    const std::string implicitLittle = write("ile.dcm", EXS_LittleEndianImplicit);
    const std::string explicitBig = write("ebe.dcm", EXS_BigEndianExplicit);

    const auto outcomes = StoreSender(peerOf(orthanc), "OBSCURION").send(files);
    // An ASSERT, not an EXPECT: with the wrong number of outcomes the checks below would say
    // little, and in the tests that index the vector they would read past its end.
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.state, StoreOutcome::State::stored) << outcome.reason;
        // Zero is the DICOM status for success.
        EXPECT_EQ(outcome.status, 0);
    }
    const auto syntaxes = syntaxesByInstance(orthanc);
    ASSERT_EQ(syntaxes.size(), 3u) << orthanc.logText();
    EXPECT_EQ(syntaxes.at(explicitLittle), UID_LittleEndianExplicitTransferSyntax);
    EXPECT_EQ(syntaxes.at(implicitLittle), UID_LittleEndianImplicitTransferSyntax);
    EXPECT_EQ(syntaxes.at(explicitBig), UID_BigEndianExplicitTransferSyntax);
}

TEST_F(StoreSenderTest, ConvertsToLittleEndianOnlyWhereTheOwnSyntaxIsRefused) {
    OrthancPeer orthanc("STOREDEST");
    // Set before start(), as Orthanc reads its configuration when it starts. The value is the text
    // of a JSON array, hence the escaped quotes around each UID.
    orthanc.setOption("AcceptedTransferSyntaxes",
                      std::string("[\"") + UID_LittleEndianImplicitTransferSyntax + "\", \"" +
                          UID_LittleEndianExplicitTransferSyntax + "\"]");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    const std::string explicitBig = write("ebe.dcm", EXS_BigEndianExplicit);
    const std::string implicitLittle = write("ile.dcm", EXS_LittleEndianImplicit);

    const auto outcomes = StoreSender(peerOf(orthanc), "OBSCURION").send(files);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].state, StoreOutcome::State::stored) << outcomes[0].reason;
    EXPECT_EQ(outcomes[1].state, StoreOutcome::State::stored) << outcomes[1].reason;
    const auto syntaxes = syntaxesByInstance(orthanc);
    ASSERT_EQ(syntaxes.size(), 2u) << orthanc.logText();
    // The peer takes both little endian syntaxes, yet the big endian file must arrive in the
    // explicit one, which keeps the value representations in the data. The implicit file is
    // accepted as it is and must not be rewritten as explicit.
    EXPECT_EQ(syntaxes.at(explicitBig), UID_LittleEndianExplicitTransferSyntax);
    EXPECT_EQ(syntaxes.at(implicitLittle), UID_LittleEndianImplicitTransferSyntax);
    // Its values came through the byte swap as they were.
    for (const auto& id : orthanc.instances()) {
        auto tags = orthanc.tags(id);
        // If no instance had this UID the loop would check nothing, but the at() lookup above has
        // already thrown in that case.
        if (tags["SOPInstanceUID"] == explicitBig) {
            EXPECT_EQ(tags["PatientID"], "PAT-ebe.dcm");
        }
    }
}

// The file written in explicit little endian, then compressed into `syntax`.
void compress(const std::filesystem::path& file, E_TransferSyntax syntax) {
    // A static initialiser runs once per process, so the codecs are registered on the first call
    // only. Without the encoders chooseRepresentation could not produce the RLE or JPEG form.
    static const bool registered = [] {
        DcmRLEEncoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        return true;
    }();
    (void)registered;
    // The file is replaced under its own path, so the entry in `files` stays valid. An ASSERT here
    // leaves this function only: the failure is recorded, but the calling test carries on.
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(file.c_str()).good());
    // The null parameter leaves the choice of settings to the codec.
    ASSERT_TRUE(format.getDataset()->chooseRepresentation(syntax, nullptr).good());
    ASSERT_TRUE(format.saveFile(file.c_str(), syntax).good());
}

TEST_F(StoreSenderTest, DecodesALosslessCompressionForAPeerWithoutItButNeverALossyOne) {
    OrthancPeer orthanc("STOREDEST");
    orthanc.setOption("AcceptedTransferSyntaxes",
                      std::string("[\"") + UID_LittleEndianExplicitTransferSyntax + "\"]");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    // The UID is taken before compression and still identifies the instance afterwards: the last
    // check of this test looks it up by that UID.
    const std::string rle = write("rle.dcm", EXS_LittleEndianExplicit);
    compress(files.back(), EXS_RLELossless);
    write("jpeg.dcm", EXS_LittleEndianExplicit);
    // JPEG process 1 is the lossy baseline process. The UID that write() returned for this file is
    // not kept, because the instance must not arrive at all.
    compress(files.back(), EXS_JPEGProcess1);

    const auto outcomes = StoreSender(peerOf(orthanc), "OBSCURION").send(files);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].state, StoreOutcome::State::stored) << outcomes[0].reason;
    // One refused file does not stop the other: RLE is decoded and stored, while the JPEG file
    // gets its own outcome with the reason. Orthanc must then hold exactly one instance.
    EXPECT_EQ(outcomes[1].state, StoreOutcome::State::refused);
    EXPECT_NE(outcomes[1].reason.find("lossy, never converted"), std::string::npos)
        << outcomes[1].reason;
    const auto syntaxes = syntaxesByInstance(orthanc);
    ASSERT_EQ(syntaxes.size(), 1u) << orthanc.logText();
    EXPECT_EQ(syntaxes.at(rle), UID_LittleEndianExplicitTransferSyntax);
}

TEST_F(StoreSenderTest, TellsUnreadableFilesAndAnAbsentPeerApart) {
    write("good.dcm", EXS_LittleEndianExplicit);
    testing_support::writeBytes(input / "text.dcm", "not DICOM at all");
    files.push_back(input / "text.dcm");

    const int nobody = freePort();  // nothing listens there
    // The port is kept in a variable because the reason must name the peer as title@host:port. The
    // text file is reported as unreadable even though no peer could be reached, so a bad file is
    // not mistaken for a network failure.
    const auto outcomes = StoreSender({"NOBODY", "127.0.0.1", nobody}, "OBSCURION").send(files);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].state, StoreOutcome::State::notSent);
    EXPECT_NE(outcomes[0].reason.find("NOBODY@127.0.0.1:" + std::to_string(nobody)),
              std::string::npos)
        << outcomes[0].reason;
    EXPECT_EQ(outcomes[1].state, StoreOutcome::State::unreadable);
}

TEST_F(StoreSenderTest, AsksWhetherThePeerHoldsEachInstanceWhereItCanTell) {
    OrthancPeer orthanc("STOREDEST");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    write("stored.dcm", EXS_LittleEndianExplicit);
    StoreSender sender(peerOf(orthanc), "OBSCURION");
    // At this point `files` holds only stored.dcm. The two files added below are never sent, so
    // the query meets one instance the peer has, one it lacks and one file without a readable UID.
    ASSERT_EQ(sender.send(files).at(0).state, StoreOutcome::State::stored);
    write("other.dcm", EXS_LittleEndianExplicit);
    testing_support::writeBytes(input / "text.dcm", "not DICOM");
    files.push_back(input / "text.dcm");

    const auto held = sender.held(files);
    ASSERT_EQ(held.size(), 3u);
    // The expected values are wrapped in optional to keep three answers apart: held, not held, and
    // no answer. A plain false must not stand for "cannot tell".
    EXPECT_EQ(held[0], std::optional<bool>(true));
    EXPECT_EQ(held[1], std::optional<bool>(false));
    EXPECT_EQ(held[2], std::nullopt);

    // A destination that answers no queries cannot tell.
    Storescp storescp("NOQUERY");
    ASSERT_TRUE(storescp.start());
    // storescp does take connections, so the missing answers come from its lack of a query service
    // and not from an absent peer. The vector holds three empty values, one for each file, the
    // unreadable one included.
    const auto unknown =
        StoreSender({"NOQUERY", "127.0.0.1", storescp.port()}, "OBSCURION").held(files);
    EXPECT_EQ(unknown, (std::vector<std::optional<bool>>(3, std::nullopt)));
}

}  // namespace
