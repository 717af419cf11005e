// The storage SCP alone, over loopback with DCMTK's storescu and echoscu and
// a sender of the test's own: what it keeps in the spool, and what it
// refuses, with which status, leaving nothing behind.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "StorageServer.h"

namespace {

using namespace testing_support;
using namespace testing_support::net;
using obscurion::net::AllowedCaller;
using obscurion::net::Spool;
using obscurion::net::StorageServer;
using obscurion::net::StorageServerSettings;

const std::string CtImage = UID_CTImageStorage;

// Holds a server on loopback with its spool in a temporary folder. Each test calls start() itself,
// so it can choose the settings or replace the spool first. The server reports through two
// callbacks while the test goes on, so stored_ and lines_ are touched only under mutex_.
class StorageServerTest : public ::testing::Test {
  protected:
    // Starts the server on a free port with `settings` (its port set here).
    void start(StorageServerSettings settings = {}) {
        int error = 0;
        // The spool is prepared before a server is built on it. A failing ASSERT here leaves only
        // start(), not the test that called it.
        ASSERT_TRUE(spool_->prepare(error)) << error;
        settings.port = port_ = freePort();
        // The first callback gets the spool name of each stored instance, the second gets log
        // lines.
        server_ = std::make_unique<StorageServer>(
            settings, *spool_,
            [this](const std::string& name) {
                std::lock_guard lock(mutex_);
                stored_.push_back(name);
            },
            [this](const std::string& line) {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            });
        std::string why;
        ASSERT_TRUE(server_->open(why)) << why;
        server_->start();
    }
    // Stops the server while mutex_, stored_ and lines_ still exist: they are declared after
    // server_ and so destroyed before it, and a late callback would use them. server_ is null when
    // a test was skipped before start().
    void TearDown() override {
        if (server_) server_->stop();
    }
    // Returns a copy made under the lock, so the caller can go through it while more instances
    // arrive.
    std::vector<std::string> stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    std::string logText() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += line + '\n';
        return text;
    }
    // A patient's file in the input folder, named by its SOP Instance UID.
    fs::path instance(const std::string& uid, std::size_t pixels = 0) {
        // The patient ID takes the last three characters of the UID:
        // "1.2.826.0.1.3680043.2.1125.101" gives "PID-101". A UID of fewer than three characters
        // would make substr throw.
        DicomContent content = patientFile("PID-" + uid.substr(uid.size() - 3));
        content.attributes.push_back({DCM_SOPClassUID, CtImage});
        content.attributes.push_back({DCM_SOPInstanceUID, uid});
        content.pixelBytes = pixels;
        const fs::path file = input_ / (uid + ".dcm");
        writeDicom(file, content);
        return file;
    }
    // Builds the command line with the program name first and the files last, so a test can insert
    // further options at position 1.
    std::vector<std::string> storescu(const std::string& callingAe,
                                      const std::vector<fs::path>& files) {
        std::vector<std::string> words = {
            "storescu", "-aet", callingAe, "-aec", "OBSCURION", "127.0.0.1", std::to_string(port_)};
        for (const fs::path& file : files) words.push_back(file.string());
        return words;
    }

    TempDir temp_;
    // Creates the input folder as the member is initialized. It uses temp_, as spool_ does, so
    // temp_ has to stay declared above both.
    fs::path input_ = [this] {
        fs::create_directories(temp_ / "in");
        return temp_ / "in";
    }();
    // Held by pointer so that a test can put another spool in its place; that has to happen before
    // start(), which hands the spool to the server.
    std::unique_ptr<Spool> spool_ = std::make_unique<Spool>((temp_ / "spool").string());
    int port_ = 0;
    std::unique_ptr<StorageServer> server_;
    std::mutex mutex_;
    std::vector<std::string> stored_;
    std::vector<std::string> lines_;
};

TEST_F(StorageServerTest, KeepsEachInstanceInTheSpoolAsStorescuSentIt) {
    start();
    const std::vector<fs::path> files = {instance("1.2.826.0.1.3680043.2.1125.101"),
                                         instance("1.2.826.0.1.3680043.2.1125.102", 4096),
                                         instance("1.2.826.0.1.3680043.2.1125.103")};
    // One storescu run sends all three files over one association, so the order in which they
    // arrive is the order of the list.
    const Ran sent = run(storescu("MODALITY", files), temp_.path());
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    // Every instance is in the spool, named in the order it came, before
    // its response went out.
    const std::vector<std::string> names = stored();
    ASSERT_EQ(names.size(), 3u) << logText();
    // The names given to the callback and those the spool lists must agree in order as well as in
    // content.
    EXPECT_EQ(spool_->waiting(), names);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(Spool::instanceName(names[i]), files[i].filename().string());
        // The very file a folder would hold: its meta header and data set.
        EXPECT_EQ(readBytes(spool_->path(names[i])), readBytes(files[i])) << names[i];
    }
    EXPECT_NE(logText().find("Received 1.2.826.0.1.3680043.2.1125.101 from MODALITY (127.0.0.1)"),
              std::string::npos)
        << logText();
}

// Compressed and deflated instances stay as their sender holds them, also
// when it offers them in one presentation context with uncompressed ones.
TEST_F(StorageServerTest, KeepsEachInstanceInTheTransferSyntaxItCameIn) {
    start();
    // DCMTK re-encodes to RLE only once this codec is registered; without it, chooseRepresentation
    // below would fail for the RLE cases.
    DcmRLEEncoderRegistration::registerCodecs();
    struct Case {
        const char* what;
        E_TransferSyntax syntax;
        std::vector<std::string> proposal;
    };
    // The options are storescu's own: -xr proposes RLE, -xd proposes deflated, and +C combines the
    // proposed transfer syntaxes in one presentation context.
    const std::vector<Case> cases = {
        {"RLE in a context of its own", EXS_RLELossless, {"-xr"}},
        {"RLE among uncompressed syntaxes", EXS_RLELossless, {"-xr", "+C"}},
        {"deflated among uncompressed syntaxes", EXS_DeflatedLittleEndianExplicit, {"-xd", "+C"}},
    };
    // Counted up before use, so the cases get UIDs ending in 601, 602 and 603 and no instance
    // repeats another.
    int number = 600;
    for (const Case& c : cases) {
        const std::string uid = "1.2.826.0.1.3680043.2.1125." + std::to_string(++number);
        const fs::path file = instance(uid, 64 * 64);
        DcmFileFormat format;
        ASSERT_TRUE(format.loadFile(file.c_str()).good());
        // Re-encodes the file in place, so the byte comparison at the end of the loop is against
        // the compressed or deflated file that storescu sends, not the one first written.
        ASSERT_TRUE(format.getDataset()->chooseRepresentation(c.syntax, nullptr).good());
        ASSERT_TRUE(format.saveFile(file.c_str(), c.syntax).good());
        std::vector<std::string> words = storescu("MODALITY", {file});
        // Position 1 is just after the program name, ahead of the host, port and file.
        words.insert(words.begin() + 1, c.proposal.begin(), c.proposal.end());
        const Ran sent = run(words, temp_.path());
        ASSERT_EQ(sent.exitCode, 0) << c.what << ": " << sent.output;
        // stored() keeps growing over the loop, so the last name belongs to the instance just
        // sent.
        const std::vector<std::string> names = stored();
        ASSERT_FALSE(names.empty()) << c.what;
        EXPECT_EQ(readTransferSyntax(spool_->path(names.back())), c.syntax) << c.what;
        EXPECT_EQ(readBytes(spool_->path(names.back())), readBytes(file)) << c.what;
    }
}

// C-ECHO uses the Verification SOP class and not a storage class, so this needs the server to
// accept that context as well.
TEST_F(StorageServerTest, AnswersEcho) {
    start();
    const Ran echo = run(
        {"echoscu", "-aet", "MODALITY", "-aec", "OBSCURION", "127.0.0.1", std::to_string(port_)},
        temp_.path());
    EXPECT_EQ(echo.exitCode, 0) << echo.output;
}

TEST_F(StorageServerTest, TakesSeveralAssociationsAtOnce) {
    start();
    std::vector<std::unique_ptr<Child>> senders;
    std::vector<fs::path> all;
    // Four senders with five files each. The UIDs end in 2, the sender and the file, from 200 to
    // 234, so no two are alike and 4 * 5 = 20 instances are expected.
    for (int s = 0; s < 4; ++s) {
        std::vector<fs::path> files;
        for (int i = 0; i < 5; ++i)
            files.push_back(
                instance("1.2.826.0.1.3680043.2.1125.2" + std::to_string(s) + std::to_string(i)));
        senders.push_back(std::make_unique<Child>(storescu("MODALITY", files),
                                                  temp_ / ("sender" + std::to_string(s))));
    }
    // The senders are waited for only after all have been started, so they can overlap. wait()
    // gives -1 for one still running after its 60 seconds, so a hanging association fails the test
    // too.
    for (auto& sender : senders) EXPECT_EQ(sender->wait(), 0);
    EXPECT_EQ(stored().size(), 20u) << logText();
}

// Callers --allow does not name are refused at association, and nothing
// they send reaches the spool.
TEST_F(StorageServerTest, RefusesCallersNotAllowed) {
    StorageServerSettings settings;
    settings.allow = {AllowedCaller{"MODALITY", ""}, AllowedCaller{"PACS", "10.1.2.3"}};
    start(settings);
    const fs::path file = instance("1.2.826.0.1.3680043.2.1125.301");
    struct Case {
        const char* callingAe;
        bool taken;
    };
    // The allowed caller has to come last: the instance it stores stays in the spool, and the
    // refused ones expect to find none there.
    for (const Case& c : {Case{"STRANGER", false}, Case{"PACS", false}, Case{"MODALITY", true}}) {
        const Ran sent = run(storescu(c.callingAe, {file}), temp_.path());
        EXPECT_EQ(sent.exitCode == 0, c.taken) << c.callingAe << ": " << sent.output;
        EXPECT_EQ(stored().size(), c.taken ? 1u : 0u) << c.callingAe;
        EXPECT_EQ(filesBelow(spool_->folder()).size(), c.taken ? 1u : 0u) << c.callingAe;
    }
    EXPECT_NE(logText().find("Refused the association of STRANGER (127.0.0.1): calling AE title "
                             "not recognized."),
              std::string::npos)
        << logText();
    // The rejection's reason as the caller sees it.
    bool accepted = true;
    EXPECT_FALSE(sendStore(port_, {"STRANGER", "OBSCURION", CtImage, "1.2.3", ""}, &accepted));
    EXPECT_FALSE(accepted);
}

TEST_F(StorageServerTest, RefusesAnotherCalledAeTitle) {
    start();
    bool accepted = true;
    // The calling AE title and SOP class are ones other tests get accepted, so the called title is
    // what causes the refusal.
    EXPECT_FALSE(sendStore(port_, {"MODALITY", "ELSEWHERE", CtImage, "1.2.3", ""}, &accepted));
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(spool_->waiting().empty());
}

TEST_F(StorageServerTest, AcceptsNoPresentationContextForAnUnsupportedSopClass) {
    start();
    bool accepted = true;
    // A SOP class that is no storage class: Modality Worklist Find.
    EXPECT_FALSE(sendStore(
        port_, {"MODALITY", "OBSCURION", UID_FINDModalityWorklistInformationModel, "1.2.3", ""},
        &accepted));
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(stored().empty());
}

// Data sets that cannot be taken get their status, and leave nothing.
TEST_F(StorageServerTest, RefusesDataSetsThatCannotBeTaken) {
    StorageServerSettings settings;
    settings.maxInstanceSize = 8192;
    start(settings);
    const std::string uid = "1.2.826.0.1.3680043.2.1125.401";
    // Builds a data set that may disagree with the command sent along with it. An empty UID leaves
    // its attribute out, and pixels sets the size.
    auto dataSet = [&](const std::string& sopClass, const std::string& sopInstance,
                       std::size_t pixels = 0) {
        DicomContent content = patientFile("PID-401");
        if (!sopClass.empty()) content.attributes.push_back({DCM_SOPClassUID, sopClass});
        if (!sopInstance.empty()) content.attributes.push_back({DCM_SOPInstanceUID, sopInstance});
        content.pixelBytes = pixels;
        return dataSetBytes(content, temp_.path());
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::uint16_t status;
    };
    // Every command names CtImage and uid, so the 0xA900 rows are a data set that lacks its
    // instance UID or contradicts one of the two. With 20000 pixel bytes, the size row is past the
    // limit of 8192. The whole one comes last, since it stays in the spool and the rows before it
    // expect an empty one.
    const std::vector<Case> cases = {
        {"not DICOM", std::string("This is a plain text file, not DICOM at all.\n."), 0xC000},
        {"no SOP Instance UID", dataSet(CtImage, ""), 0xA900},
        {"another SOP Instance UID", dataSet(CtImage, "1.2.826.0.1.3680043.2.1125.499"), 0xA900},
        {"another SOP Class UID", dataSet(UID_MRImageStorage, uid), 0xA900},
        {"over the size limit", dataSet(CtImage, uid, 20000), 0xA700},
        {"whole", dataSet(CtImage, uid), 0x0000},
    };
    for (const Case& c : cases) {
        bool accepted = false;
        const auto status =
            sendStore(port_, {"MODALITY", "OBSCURION", CtImage, uid, c.bytes}, &accepted);
        EXPECT_TRUE(accepted) << c.what;
        // Has to be an ASSERT: the next line reads the status, which is absent when no response
        // came.
        ASSERT_TRUE(status) << c.what << "\n" << logText();
        EXPECT_EQ(*status, c.status) << c.what << "\n" << logText();
        // Only what was taken is in the spool, and nothing else at all.
        EXPECT_EQ(filesBelow(spool_->folder()).size(), c.status == 0 ? 1u : 0u) << c.what;
    }
    EXPECT_NE(logText().find("Refused " + uid +
                             " from MODALITY (127.0.0.1) (status 0xA700): The "
                             "instance is larger than 8192 bytes."),
              std::string::npos)
        << logText();
    // A C-STORE command that announces no data set is no message DCMTK
    // takes: the association ends, unanswered, and nothing is kept.
    StoreRequest bare{"MODALITY", "OBSCURION", CtImage, uid, ""};
    bare.announceDataSet = false;
    EXPECT_FALSE(sendStore(port_, bare));
    EXPECT_EQ(filesBelow(spool_->folder()).size(), 1u);
}

// A spool on a file system of 1 MiB, which an instance of 2 MiB fills.
TEST_F(StorageServerTest, RefusesWhatAFullSpoolCannotHoldAndKeepsNothingOfIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the spool needs root";
    const fs::path small = temp_ / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "this system does not let the test mount a tmpfs";
    // Runs when the test body ends, before TearDown stops the server. The spool may still be in
    // use then, and a plain unmount could fail as busy.
    struct Unmount {
        fs::path at;
        // Detached at once, gone once the spool lets go of it.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    // Replaced before start(), so the server is built on the small file system and never sees the
    // first spool.
    spool_ = std::make_unique<Spool>((small / "spool").string());
    start();
    const std::string uid = "1.2.826.0.1.3680043.2.1125.501";
    DicomContent content = patientFile("PID-501");
    content.attributes.push_back({DCM_SOPClassUID, CtImage});
    content.attributes.push_back({DCM_SOPInstanceUID, uid});
    // 2 << 20 is 2097152 bytes, twice the 1048576 the file system can hold.
    content.pixelBytes = 2 << 20;
    // The bytes are prepared in temp_, outside the small mount, so the space there is left to the
    // spool.
    const auto status = sendStore(
        port_, {"MODALITY", "OBSCURION", CtImage, uid, dataSetBytes(content, temp_.path())});
    ASSERT_TRUE(status) << logText();
    EXPECT_EQ(*status, 0xA700);
    EXPECT_TRUE(filesBelow(spool_->folder()).empty());
    // The status is the same as for an instance over the size limit, so the log line is what shows
    // that the full disk was the cause.
    EXPECT_NE(logText().find("Can't write to the spool: No space left on device."),
              std::string::npos)
        << logText();
    // A smaller one fits again afterwards.
    content.pixelBytes = 1024;
    // Sends the same SOP Instance UID again, this time with 1024 pixel bytes. It can fit only if
    // the space taken by the failed attempt was given back.
    const auto small_status = sendStore(
        port_, {"MODALITY", "OBSCURION", CtImage, uid, dataSetBytes(content, temp_.path())});
    ASSERT_TRUE(small_status);
    EXPECT_EQ(*small_status, 0x0000);
}

}  // namespace
