// obscurion-cli --listen as a process of its own: it runs until SIGTERM,
// which it answers with exit 0; killed with SIGKILL in the middle of a
// transfer and started again, it writes every instance its sender saw
// acknowledged exactly once; its usage errors.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "OrthancPeer.h"

namespace {

using namespace testing_support;
using namespace testing_support::net;

class GatewayCliTest : public ::testing::Test {
  protected:
    // Only the input folder is made here; the output folder is left to the program under test.
    void SetUp() override { fs::create_directories(input_); }

    std::vector<fs::path> instances(int count, std::size_t pixels) {
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            // Counting from 100 keeps the last part at three digits for up to 900 files, so the
            // names sort in the order they were made: 6100, 6101 and so on.
            const std::string uid = "1.2.826.0.1.3680043.2.1125.6" + std::to_string(100 + i);
            DicomContent content = patientFile("PID-6", "Doe^Jane");
            content.attributes.push_back({DCM_SOPClassUID, UID_CTImageStorage});
            content.attributes.push_back({DCM_SOPInstanceUID, uid});
            content.pixelBytes = pixels;
            // A DICOM transfer carries no file name. Tests that look for an output under this name
            // rely on the gateway naming it after the SOP Instance UID, which stays as it is
            // without --basic-profile.
            files.push_back(input_ / (uid + ".dcm"));
            writeDicom(files.back(), content);
        }
        return files;
    }
    // obscurion-cli with `arguments`, working in the test's folder: its log
    // is there. What it prints goes to `outputName` there.
    std::unique_ptr<Child> startCli(const std::vector<std::string>& arguments,
                                    const std::string& outputName) {
        // exec replaces the shell by the program, so a signal sent to the Child reaches
        // obscurion-cli and not a shell in front of it. The cd makes "out", "out.spool" and the
        // log land in the test's folder.
        std::string line = "cd " + quoted(temp_.str()) + " && exec " + quoted(OBSCURION_CLI_PATH);
        for (const std::string& argument : arguments) line += " " + quoted(argument);
        return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", line},
                                       temp_ / outputName);
    }
    // Each start takes the same port and the same relative "out", so a second call after a kill
    // finds the first gateway's spool. Only callers named MODALITY are let in, which the storescu
    // and echoscu helpers below use.
    std::unique_ptr<Child> startGateway(const std::string& outputName) {
        return startCli(
            {"--no-config", "--listen", std::to_string(port_), "--allow", "MODALITY", "out"},
            outputName);
    }
    // -v is needed: storesAcknowledged counts lines that storescu prints only when verbose. The
    // files go in the order given, which the kill tests build on.
    std::vector<std::string> storescu(const std::vector<fs::path>& files) const {
        std::vector<std::string> words = {
            "storescu", "-v",        "-aet",      "MODALITY",
            "-aec",     "OBSCURION", "127.0.0.1", std::to_string(port_)};
        for (const fs::path& file : files) words.push_back(file.string());
        return words;
    }
    // A C-ECHO shows that the gateway accepts an association from MODALITY, not merely that its
    // port is open, and it leaves no instance behind that would upset the counts.
    bool listening() const {
        return run({"echoscu", "-aet", "MODALITY", "-aec", "OBSCURION", "127.0.0.1",
                    std::to_string(port_)},
                   temp_.path())
                   .exitCode == 0;
    }
    // How many times `text` stands in `said`.
    static int occurrences(const std::string& said, const std::string& text) {
        int count = 0;
        // Moves on by one character, so overlapping matches count as well: "aa" stands twice in
        // "aaa".
        for (std::size_t at = said.find(text); at != std::string::npos;
             at = said.find(text, at + 1))
            ++count;
        return count;
    }
    // How many lines of the gateway's log hold `text`.
    int logLines(const std::string& text) const {
        // The log is read afresh on each call, so this can be polled. Gateways started one after
        // the other in the folder share the log, and the count covers them all.
        return occurrences(readBytes(temp_ / "Obscurion.log"), text);
    }
    // How many instances storescu saw stored, in what it said.
    static int storesAcknowledged(const std::string& said) {
        return occurrences(said, "Received Store Response (Success)");
    }
    // Sends `files` with storescu and kills the gateway with SIGKILL once it
    // has received `received` of them; answers how many storescu saw
    // acknowledged (what it said is in storescu.txt).
    int killDuringTransfer(Child& gateway, const std::vector<fs::path>& files, int received) {
        // Runs beside the test as a Child; run() would come back only after the transfer, too late
        // to kill anything in the middle of it.
        Child sender(storescu(files), temp_ / "storescu.txt");
        // An ASSERT can't be used in a function that returns a value. With EXPECT the kill still
        // happens after a timeout, and both processes are waited for.
        EXPECT_TRUE(waitUntil([&] { return logLines("Received ") >= received; }));
        gateway.signal(SIGKILL);
        // Child reports a death by signal the way a shell does: 128 plus the signal, 137 for
        // SIGKILL.
        EXPECT_EQ(gateway.wait(), 128 + SIGKILL);
        // The exit code is left unchecked, since storescu loses its connection in mid-transfer.
        // Waiting makes sure that its output is complete before it is read.
        sender.wait();
        return storesAcknowledged(readBytes(temp_ / "storescu.txt"));
    }

    // Must stay first: members are initialized in the order they are declared, and the paths below
    // are built from it.
    TempDir temp_;
    fs::path input_ = temp_ / "in";
    fs::path output_ = temp_ / "out";
    // Chosen once per test, so a restarted gateway listens where the first one did.
    int port_ = freePort();
};

TEST_F(GatewayCliTest, StopsOnSigtermWithEverythingWritten) {
    const std::vector<fs::path> files = instances(3, 0);
    auto gateway = startGateway("gateway.txt");
    // storescu makes a single attempt, so the gateway must answer before anything is sent to it.
    ASSERT_TRUE(waitUntil([&] { return listening(); })) << readBytes(temp_ / "gateway.txt");
    const Ran sent = run(storescu(files), temp_.path());
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    // The sender's success only says that the instances were received. They are written
    // afterwards, so the test waits for the log before it stops the gateway.
    ASSERT_TRUE(waitUntil([&] { return logLines("Written: ") == 3; }))
        << readBytes(temp_ / "Obscurion.log");
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0) << readBytes(temp_ / "gateway.txt");
    std::vector<std::string> expected;
    for (const fs::path& file : files) expected.push_back(file.filename().string());
    // Compares the full list, so a leftover or an extra file in the output folder fails the test
    // as a missing one does.
    EXPECT_EQ(filesBelow(output_), expected);
    for (const fs::path& file : files)
        EXPECT_EQ(readAttribute(output_ / file.filename(), DCM_PatientName).value, "Anonymized");
    EXPECT_EQ(logLines("Received "), 3);
    EXPECT_EQ(logLines("Gateway stopped: 3 instances received, 3 written, 0 failed."), 1);
}

TEST_F(GatewayCliTest, WritesEveryAcknowledgedInstanceOnceAfterAKillAndARestart) {
    const int count = 60;
    // 60 files of 256 KiB of pixels, 15 MiB in all, so that the transfer is still running when the
    // tenth instance has been received and the kill comes.
    const std::vector<fs::path> files = instances(count, 256 * 1024);
    auto gateway = startGateway("gateway-1.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    // Killed while the transfer goes on: some instances acknowledged, the
    // rest not yet sent.
    const int acknowledged = killDuringTransfer(*gateway, files, 10);
    const std::string said = readBytes(temp_ / "storescu.txt");
    // These two bounds make sure the kill fell inside the transfer; outside it, the checks below
    // would prove nothing about recovery.
    ASSERT_GE(acknowledged, 10) << said;
    ASSERT_LT(acknowledged, count) << "the kill came after the transfer";

    // Started again, it treats what the spool held.
    gateway = startGateway("gateway-2.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    // An empty spool is the sign that all instances left by the first gateway have been treated; a
    // SIGTERM before that could come too early for the checks below.
    ASSERT_TRUE(waitUntil([&] { return filesBelow(temp_ / "out.spool").empty(); }));
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0);
    // storescu sends in the order it is given: the first ones were answered.
    const std::vector<std::string> outputs = filesBelow(output_);
    for (int i = 0; i < acknowledged; ++i) {
        const std::string name = files[i].filename().string();
        EXPECT_TRUE(std::count(outputs.begin(), outputs.end(), name) == 1) << name;
        EXPECT_EQ(readAttribute(output_ / name, DCM_PatientName).value, "Anonymized") << name;
    }
    // Nothing twice, nothing half-written, nothing but instances sent.
    EXPECT_LE(outputs.size(), static_cast<std::size_t>(acknowledged) + 1);
    // One output more than the acknowledged is allowed, for an instance the gateway had spooled
    // but whose answer never reached storescu. It has to be whole and anonymized like the others.
    for (const std::string& name : outputs) {
        EXPECT_TRUE(name.ends_with(".dcm")) << name;
        EXPECT_EQ(readAttribute(output_ / name, DCM_PatientName).value, "Anonymized") << name;
    }
}

// Two gateways on one spool would treat its instances twice: the second
// does not start, and says why.
TEST_F(GatewayCliTest, RefusesASpoolAnotherGatewayUses) {
    auto first = startGateway("gateway-1.txt");
    // The first gateway must be up, and so hold the spool and the port, before the others try to
    // take them.
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    // Has a port of its own but the same "out", so the spool derived from it is all the two
    // collide on.
    auto second =
        startCli({"--no-config", "--listen", std::to_string(freePort()), "out"}, "gateway-2.txt");
    // A start that fails for a resource in use exits with 1; a usage error, as tested further
    // down, exits with 2.
    EXPECT_EQ(second->wait(), 1);
    EXPECT_NE(readBytes(temp_ / "gateway-2.txt")
                  .find("Can't use the spool folder 'out.spool': another gateway is using it."),
              std::string::npos)
        << readBytes(temp_ / "gateway-2.txt");
    // Nor does one on its port.
    auto third =
        startCli({"--no-config", "--listen", std::to_string(port_), "other"}, "gateway-3.txt");
    // This one had the output folder "other", and with it another spool, so that only the port was
    // taken.
    EXPECT_EQ(third->wait(), 1);
    EXPECT_NE(readBytes(temp_ / "gateway-3.txt")
                  .find("Can't listen on port " + std::to_string(port_) +
                        ": TCP Initialization Error: Address already in use."),
              std::string::npos)
        << readBytes(temp_ / "gateway-3.txt");
    // The refused starts must leave the first gateway working: it still stops with exit 0.
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// The service's way: the settings file names the port, callers and OUTPUT.
TEST_F(GatewayCliTest, RunsWithTheSettingsOfItsFile) {
    const fs::path config = temp_ / "gateway.conf";
    // The text also tries the file's syntax: a comment line, a key in another letter case, a
    // comment after a value, and a list of callers with and without a host.
    writeBytes(config, "# the gateway\nListen = " + std::to_string(port_) +
                           "\nae_title = GATE  # its own\nallow = MODALITY, PACS@10.0.0.1\n"
                           "output = " +
                           output_.string() + "\nspool = " + (temp_ / "spool").string() + "\n");
    auto gateway = startCli({"--no-config", "--gateway-config", config.string()}, "gateway.txt");
    // The fixture's listening() calls the peer OBSCURION, but this gateway is named GATE, so the
    // test needs an echo of its own.
    auto echo = [&](const char* callingAe) {
        return run({"echoscu", "-aet", callingAe, "-aec", "GATE", "127.0.0.1",
                    std::to_string(port_)},
                   temp_.path())
                   .exitCode == 0;
    };
    ASSERT_TRUE(waitUntil([&] { return echo("MODALITY"); })) << readBytes(temp_ / "gateway.txt");
    // Asked only after MODALITY got its answer, so a failure here means the caller was refused and
    // not that the gateway was still starting.
    EXPECT_FALSE(echo("STRANGER"));
    const std::vector<fs::path> files = instances(1, 0);
    // Written out because the storescu() helper addresses OBSCURION.
    const Ran sent = run({"storescu", "-aet", "MODALITY", "-aec", "GATE", "127.0.0.1",
                          std::to_string(port_), files[0].string()},
                         temp_.path());
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_TRUE(waitUntil([&] { return fs::exists(output_ / files[0].filename()); }));
    // The folder named by the spool key, not the default "out.spool" beside the output.
    EXPECT_TRUE(fs::is_directory(temp_ / "spool"));
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0);
    EXPECT_NE(readBytes(temp_ / "Obscurion.log").find("Written: "), std::string::npos);
}

TEST_F(GatewayCliTest, RefusesASettingsFileItCannotUse) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Messages that begin with a comma or a colon follow the file's path in the real output, which
    // is left out here. In "1O4" the middle character is the letter O, not a zero. The last case
    // has a port but no output, so the program's general message answers it.
    const std::vector<Case> cases = {
        {"listen = 104\nlisten = 105\n",
         ", line 2: 'listen' is set a second time (first on line 1); keep one of the lines."},
        {"port = 104\n",
         ", line 1: 'port' is not a setting of this file; its keys are listen, "
         "ae_title, allow, output, spool, quarantine, forward, max_instance_size."},
        {"listen 104\n", ", line 1: 'listen 104' is not a setting; write key = value"},
        {"listen = 1O4\noutput = out\n", ": 'listen' takes a port from 1 to 65535, not '1O4'"},
        {"output = out\n", " names no port to listen on (listen = PORT)"},
        {"listen = 104\n", "No input or output selected!"},
    };
    for (const Case& c : cases) {
        const fs::path config = temp_ / "gateway.conf";
        writeBytes(config, c.text);
        // run() waits for the process to end, which a refused file brings about; a file accepted
        // by mistake would start a gateway instead.
        const Ran ran = run(
            {OBSCURION_CLI_PATH, "--no-config", "--gateway-config", config.string()}, temp_.path());
        // The file's text goes into the failure message to tell which case broke.
        EXPECT_EQ(ran.exitCode, 2) << c.text << ran.output;
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
    }
}

TEST_F(GatewayCliTest, RefusesGatewayOptionsItCannotUse) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // Each case breaks one rule: an option without the one it needs, a malformed value, or options
    // that exclude each other. SEVENTEEN-LETTERS is 17 characters long, one over the limit, and
    // PACS@host:0 has the right form but a port that can't be used.
    const std::vector<Case> cases = {
        {{"--ae-title", "GW", "in", "out"}, "--ae-title needs --listen"},
        {{"--listen", "104", "--allow", "@host", "out"},
         "--allow takes AE or AE@HOST, not '@host'"},
        {{"--listen", "104", "--ae-title", "SEVENTEEN-LETTERS", "out"},
         "--ae-title takes 1 to 16 characters, not 'SEVENTEEN-LETTERS'"},
        {{"--listen", "104", "--max-instance-size", "12X", "out"},
         "--max-instance-size takes a number of bytes, not '12X'"},
        {{"--listen", "104", "--accession-list", "a.txt", "out"},
         "--accession-list and --patient-id-list need --retrieve"},
        {{"--listen", "104", "--single-file", "out"},
         "The gateway (--listen) takes no --shard and no --single-file"},
        {{"--listen", "104", "--forward", "ORTHANC@127.0.0.1", "out"},
         "--forward takes AE@HOST:PORT, not 'ORTHANC@127.0.0.1'"},
        {{"--listen", "104", "--retrieve", "PACS@host:0", "--accession-list", "a.txt", "out"},
         "--retrieve takes AE@HOST:PORT, not 'PACS@host:0'"},
        {{"--listen", "104", "--retrieve", "PACS@host:104", "out"},
         "--retrieve needs --accession-list or --patient-id-list"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {OBSCURION_CLI_PATH, "--no-config"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        const Ran ran = run(words, temp_.path());
        EXPECT_EQ(ran.exitCode, 2) << c.message << ": " << ran.output;
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
    }
}

// The gateway between real peers: storescu as the modality, Orthanc as the
// destination it forwards to and as the PACS it pulls from.
class GatewayPeersTest : public GatewayCliTest {
  protected:
    std::unique_ptr<Child> startForwarding(const std::string& outputName,
                                           std::vector<std::string> more = {}) {
        // --basic-profile replaces the UIDs, and the key file makes the replacement repeatable: a
        // restarted gateway and folderRunUids() get the same UIDs from the same key. Orthanc need
        // not run yet, as its port is fixed beforehand.
        std::vector<std::string> arguments = {
            "--no-config",
            "--basic-profile",
            "--no-pixel-check",
            "--key",
            key_.string(),
            "--listen",
            std::to_string(port_),
            "--allow",
            "MODALITY",
            "--forward",
            "ORTHANC@127.0.0.1:" + std::to_string(orthanc_.dicomPort())};
        // Extra options go in before "out", which closes the command line.
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back("out");
        return startCli(arguments, outputName);
    }
    // Instances of one study, with the UIDs Orthanc needs to store them.
    std::vector<fs::path> study(int count, std::size_t pixels) {
        // One UID for the whole call, so all its files belong to a single study, while each
        // instance gets a UID of its own.
        const std::string studyUid = net_testing::newUid();
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            DicomContent content = net_testing::studyInstance("PID-7", "ACC-7", studyUid);
            content.pixelBytes = pixels;
            files.push_back(input_ / ("study-" + std::to_string(i) + ".dcm"));
            writeDicom(files.back(), content);
        }
        return files;
    }
    std::set<std::string> orthancUids() const {
        std::set<std::string> uids;
        // at() throws if Orthanc lists an instance without its UID, so such an instance fails the
        // test rather than adding an empty entry.
        for (const auto& tags : orthanc_.allTags()) uids.insert(tags.at("SOPInstanceUID"));
        return uids;
    }
    // The SOP Instance UIDs of a folder run over the same files with the same key.
    std::set<std::string> folderRunUids() {
        // Takes in the whole input folder, so the result matches the gateway's only if every file
        // there was also sent. It also writes to a fixed folder, so one call per test is what it
        // is made for.
        const Ran ran =
            run({OBSCURION_CLI_PATH, "--no-config", "--basic-profile", "--no-pixel-check", "--key",
                 key_.string(), input_.string(), (temp_ / "folder-run").string()},
                temp_.path());
        EXPECT_EQ(ran.exitCode, 0) << ran.output;
        std::set<std::string> uids;
        for (const std::string& name : filesBelow(temp_ / "folder-run"))
            uids.insert(readAttribute(temp_ / "folder-run" / name, DCM_SOPInstanceUID).value);
        return uids;
    }

    // No test writes this file: the gateway is the first to be given the path, and the folder run
    // afterwards uses what is there.
    fs::path key_ = temp_ / "gateway.key";
    // Only set up here; each test starts it at the moment it needs, which lets one of them send
    // while it is down. The name must match the one given to --forward.
    net_testing::OrthancPeer orthanc_{"ORTHANC"};
};

TEST_F(GatewayPeersTest, InstancesArriveInOrthancAnonymizedWithTheUidsOfAFolderRun) {
    const std::vector<fs::path> files = study(4, 64);
    ASSERT_TRUE(orthanc_.start()) << orthanc_.logText();
    auto gateway = startForwarding("gateway.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); })) << readBytes(temp_ / "gateway.txt");
    const Ran sent = run(storescu(files), temp_.path());
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    // storescu ends when the gateway has the instances; forwarding comes later, so the test polls
    // Orthanc itself.
    ASSERT_TRUE(waitUntil([&] { return orthanc_.instanceCount() == 4; }))
        << readBytes(temp_ / "Obscurion.log") << orthanc_.logText();
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0) << readBytes(temp_ / "gateway.txt");

    // Equal sets show that the way an instance comes in, by network or by folder, has no effect on
    // its new UID.
    EXPECT_EQ(orthancUids(), folderRunUids());
    for (const auto& tags : orthanc_.allTags()) {
        EXPECT_EQ(tags.at("PatientName"), "Anonymized");
        // 2.25 is the root of UIDs derived from a UUID; the prefix shows that the original was
        // replaced.
        EXPECT_TRUE(tags.at("SOPInstanceUID").starts_with("2.25.")) << tags.at("SOPInstanceUID");
        EXPECT_EQ(tags.count("OtherPatientIDs"), 0u);
    }
    // Orthanc's own count can't show a second sending of the same UID, but a fifth success line
    // would.
    EXPECT_EQ(logLines("ended successfully"), 4) << readBytes(temp_ / "Obscurion.log");
}

TEST_F(GatewayPeersTest, InstancesQueueWhileOrthancIsDownAndGoOnceItIsBack) {
    const std::vector<fs::path> files = study(3, 64);
    // Orthanc is not running yet: the outputs are written and wait.
    auto gateway = startForwarding("gateway.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); })) << readBytes(temp_ / "gateway.txt");
    // Must succeed with Orthanc down: what the modality is told doesn't depend on the destination.
    ASSERT_EQ(run(storescu(files), temp_.path()).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return logLines("Written: ") == 3; }));
    ASSERT_TRUE(orthanc_.start()) << orthanc_.logText();
    // The explicit limit leaves room for the pause between tries, which has grown with each
    // failure while Orthanc was down.
    ASSERT_TRUE(waitUntil([&] { return orthanc_.instanceCount() == 3; }, 90))
        << readBytes(temp_ / "Obscurion.log");
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0);
    EXPECT_EQ(orthancUids(), folderRunUids());
    EXPECT_EQ(logLines("ended successfully"), 3) << readBytes(temp_ / "Obscurion.log");
    EXPECT_TRUE(filesBelow(temp_ / "out.spool").empty());
}

TEST_F(GatewayPeersTest, AfterAKillEveryAcknowledgedInstanceReachesOrthancOnce) {
    const int count = 40;
    // 40 files of 128 KiB, 5 MiB in all, with the kill after the eighth: again enough to be caught
    // in the middle.
    const std::vector<fs::path> files = study(count, 128 * 1024);
    ASSERT_TRUE(orthanc_.start()) << orthanc_.logText();
    auto gateway = startForwarding("gateway-1.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    const int acknowledged = killDuringTransfer(*gateway, files, 8);
    const std::string said = readBytes(temp_ / "storescu.txt");
    ASSERT_GE(acknowledged, 8) << said;
    ASSERT_LT(acknowledged, count) << "the kill came after the transfer";

    // The same arguments again, so the second gateway has the first one's port, key and spool and
    // carries on its work.
    gateway = startForwarding("gateway-2.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both are needed: the empty spool says that the instances were treated, the count
            // that they also arrived. The comparison is >= because the kill may have left one
            // instance more than storescu saw acknowledged.
            return filesBelow(temp_ / "out.spool").empty() &&
                   orthanc_.instanceCount() >= static_cast<std::size_t>(acknowledged);
        },
        90))
        << readBytes(temp_ / "Obscurion.log");
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0);
    // Every acknowledged instance is there; beside them at most the one the
    // kill caught after the spool had it and before its answer went.
    EXPECT_GE(orthanc_.instanceCount(), static_cast<std::size_t>(acknowledged));
    // With 12 acknowledged, 12 or 13 instances in Orthanc are right.
    EXPECT_LE(orthanc_.instanceCount(), static_cast<std::size_t>(acknowledged) + 1);
    // And none was sent twice: one success per output in Orthanc, or, for
    // one the kill caught between Orthanc's answer and its record, the
    // look-up that finds it there already.
    EXPECT_EQ(logLines("ended successfully") + logLines("skipped: the destination holds it"),
              static_cast<int>(orthanc_.instanceCount()))
        << readBytes(temp_ / "Obscurion.log");
}

TEST_F(GatewayPeersTest, APullByAccessionNumberBringsOnlyThatStudy) {
    // Orthanc as the PACS, knowing the gateway as the destination of its moves.
    net_testing::OrthancPeer pacs{"PACS", {{"gateway", "OBSCURION", "127.0.0.1", port_}}};
    ASSERT_TRUE(pacs.start()) << pacs.logText();
    const std::string studyOne = net_testing::newUid();
    const std::string studyTwo = net_testing::newUid();
    std::set<std::string> wanted;
    for (int i = 0; i < 5; ++i) {
        // Files 0 to 2 make up the wanted study, ACC-1; files 3 and 4 belong to ACC-2 and must
        // stay behind.
        const bool first = i < 3;
        const fs::path file = input_ / ("pacs-" + std::to_string(i) + ".dcm");
        writeDicom(file,
                   net_testing::studyInstance(first ? "PAT-1" : "PAT-2", first ? "ACC-1" : "ACC-2",
                                              first ? studyOne : studyTwo));
        // The original UIDs can be compared with the outputs directly, because this gateway runs
        // without --basic-profile and keeps them.
        if (first) wanted.insert(readAttribute(file, DCM_SOPInstanceUID).value);
        ASSERT_EQ(run({"storescu", "-aec", "PACS", "127.0.0.1", std::to_string(pacs.dicomPort()),
                       file.string()},
                      temp_.path())
                      .exitCode,
                  0);
    }
    // All five must be in the PACS before the pull, or a study could be found with instances still
    // missing.
    ASSERT_TRUE(waitUntil([&] { return pacs.instanceCount() == 5; }));
    writeBytes(temp_ / "accessions.txt", "ACC-1\n");

    // The port must be the one the PACS was given for OBSCURION above, since a move sends its
    // instances to that address and not back over the connection that asked for it.
    auto gateway = startCli({"--no-config", "--listen", std::to_string(port_), "--retrieve",
                             "PACS@127.0.0.1:" + std::to_string(pacs.dicomPort()),
                             "--accession-list", (temp_ / "accessions.txt").string(), "out"},
                            "gateway.txt");
    // The pull ends by itself once the study is written.
    EXPECT_EQ(gateway->wait(120), 0) << readBytes(temp_ / "gateway.txt") << pacs.logText();
    const std::vector<std::string> outputs = filesBelow(output_);
    ASSERT_EQ(outputs.size(), 3u) << readBytes(temp_ / "gateway.txt");
    for (const std::string& name : outputs) {
        EXPECT_EQ(readAttribute(output_ / name, DCM_PatientName).value, "Anonymized");
        // Together with the count of three, this shows that the right study came and nothing of
        // the other.
        EXPECT_EQ(wanted.count(readAttribute(output_ / name, DCM_SOPInstanceUID).value), 1u);
    }
    // The closing line sets each stage side by side: instances moved, received and written must
    // agree, so a loss between two stages would show here.
    EXPECT_NE(readBytes(temp_ / "gateway.txt")
                  .find(": 1 studies found, 3 instances moved, 3 received, 3 written, 0 failed."),
              std::string::npos)
        << readBytes(temp_ / "gateway.txt");
}

}  // namespace
