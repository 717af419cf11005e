// obscurion-cli --listen as a process of its own: it runs until SIGTERM,
// which it answers with exit 0; killed with SIGKILL in the middle of a
// transfer and started again, it writes every instance its sender saw
// acknowledged exactly once; its usage errors.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "NetTestSupport.h"

namespace {

using namespace testing_support;
using namespace testing_support::net;

class GatewayCliTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(input_); }

    std::vector<fs::path> instances(int count, std::size_t pixels) {
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            const std::string uid = "1.2.826.0.1.3680043.2.1125.6" + std::to_string(100 + i);
            DicomContent content = patientFile("PID-6", "Doe^Jane");
            content.attributes.push_back({DCM_SOPClassUID, UID_CTImageStorage});
            content.attributes.push_back({DCM_SOPInstanceUID, uid});
            content.pixelBytes = pixels;
            files.push_back(input_ / (uid + ".dcm"));
            writeDicom(files.back(), content);
        }
        return files;
    }
    // obscurion-cli with `arguments`, working in the test's folder: its log
    // is there. What it prints goes to `outputName` there.
    std::unique_ptr<Child> startCli(const std::vector<std::string>& arguments,
                                    const std::string& outputName) {
        std::string line = "cd " + quoted(temp_.str()) + " && exec " + quoted(OBSCURION_CLI_PATH);
        for (const std::string& argument : arguments) line += " " + quoted(argument);
        return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", line},
                                       temp_ / outputName);
    }
    std::unique_ptr<Child> startGateway(const std::string& outputName) {
        return startCli(
            {"--no-config", "--listen", std::to_string(port_), "--allow", "MODALITY", "out"},
            outputName);
    }
    std::vector<std::string> storescu(const std::vector<fs::path>& files) const {
        std::vector<std::string> words = {
            "storescu", "-v",        "-aet",      "MODALITY",
            "-aec",     "OBSCURION", "127.0.0.1", std::to_string(port_)};
        for (const fs::path& file : files) words.push_back(file.string());
        return words;
    }
    bool listening() const {
        return run({"echoscu", "-aet", "MODALITY", "-aec", "OBSCURION", "127.0.0.1",
                    std::to_string(port_)},
                   temp_.path())
                   .exitCode == 0;
    }
    // How many lines of the gateway's log hold `text`.
    int logLines(const std::string& text) const {
        const std::string log = readBytes(temp_ / "Obscurion.log");
        int count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    TempDir temp_;
    fs::path input_ = temp_ / "in";
    fs::path output_ = temp_ / "out";
    int port_ = freePort();
};

TEST_F(GatewayCliTest, StopsOnSigtermWithEverythingWritten) {
    const std::vector<fs::path> files = instances(3, 0);
    auto gateway = startGateway("gateway.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); })) << readBytes(temp_ / "gateway.txt");
    const Ran sent = run(storescu(files), temp_.path());
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(waitUntil([&] { return logLines("Written: ") == 3; }))
        << readBytes(temp_ / "Obscurion.log");
    gateway->signal(SIGTERM);
    EXPECT_EQ(gateway->wait(), 0) << readBytes(temp_ / "gateway.txt");
    std::vector<std::string> expected;
    for (const fs::path& file : files) expected.push_back(file.filename().string());
    EXPECT_EQ(filesBelow(output_), expected);
    for (const fs::path& file : files)
        EXPECT_EQ(readAttribute(output_ / file.filename(), DCM_PatientName).value, "Anonymized");
    EXPECT_EQ(logLines("Received "), 3);
    EXPECT_EQ(logLines("Gateway stopped: 3 instances received, 3 written, 0 failed."), 1);
}

TEST_F(GatewayCliTest, WritesEveryAcknowledgedInstanceOnceAfterAKillAndARestart) {
    const int count = 60;
    const std::vector<fs::path> files = instances(count, 256 * 1024);
    auto gateway = startGateway("gateway-1.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    Child sender(storescu(files), temp_ / "storescu.txt");
    // Killed while the transfer goes on: some instances acknowledged, the
    // rest not yet sent.
    ASSERT_TRUE(waitUntil([&] { return logLines("Received ") >= 10; }));
    gateway->signal(SIGKILL);
    EXPECT_EQ(gateway->wait(), 128 + SIGKILL);
    sender.wait();
    const std::string said = readBytes(temp_ / "storescu.txt");
    int acknowledged = 0;
    for (std::size_t at = said.find("Received Store Response (Success)"); at != std::string::npos;
         at = said.find("Received Store Response (Success)", at + 1))
        ++acknowledged;
    ASSERT_GE(acknowledged, 10) << said;
    ASSERT_LT(acknowledged, count) << "the kill came after the transfer";

    // Started again, it treats what the spool held.
    gateway = startGateway("gateway-2.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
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
    for (const std::string& name : outputs) {
        EXPECT_TRUE(name.ends_with(".dcm")) << name;
        EXPECT_EQ(readAttribute(output_ / name, DCM_PatientName).value, "Anonymized") << name;
    }
}

// Two gateways on one spool would treat its instances twice: the second
// does not start, and says why.
TEST_F(GatewayCliTest, RefusesASpoolAnotherGatewayUses) {
    auto first = startGateway("gateway-1.txt");
    ASSERT_TRUE(waitUntil([&] { return listening(); }));
    auto second =
        startCli({"--no-config", "--listen", std::to_string(freePort()), "out"}, "gateway-2.txt");
    EXPECT_EQ(second->wait(), 1);
    EXPECT_NE(readBytes(temp_ / "gateway-2.txt")
                  .find("Can't use the spool folder 'out.spool': another gateway is using it."),
              std::string::npos)
        << readBytes(temp_ / "gateway-2.txt");
    // Nor does one on its port.
    auto third =
        startCli({"--no-config", "--listen", std::to_string(port_), "other"}, "gateway-3.txt");
    EXPECT_EQ(third->wait(), 1);
    EXPECT_NE(readBytes(temp_ / "gateway-3.txt")
                  .find("Can't listen on port " + std::to_string(port_) +
                        ": TCP Initialization Error: Address already in use."),
              std::string::npos)
        << readBytes(temp_ / "gateway-3.txt");
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// The service's way: the settings file names the port, callers and OUTPUT.
TEST_F(GatewayCliTest, RunsWithTheSettingsOfItsFile) {
    const fs::path config = temp_ / "gateway.conf";
    writeBytes(config, "# the gateway\nListen = " + std::to_string(port_) +
                           "\nae_title = GATE  # its own\nallow = MODALITY, PACS@10.0.0.1\n"
                           "output = " +
                           output_.string() + "\nspool = " + (temp_ / "spool").string() + "\n");
    auto gateway = startCli({"--no-config", "--gateway-config", config.string()}, "gateway.txt");
    auto echo = [&](const char* callingAe) {
        return run({"echoscu", "-aet", callingAe, "-aec", "GATE", "127.0.0.1",
                    std::to_string(port_)},
                   temp_.path())
                   .exitCode == 0;
    };
    ASSERT_TRUE(waitUntil([&] { return echo("MODALITY"); })) << readBytes(temp_ / "gateway.txt");
    EXPECT_FALSE(echo("STRANGER"));
    const std::vector<fs::path> files = instances(1, 0);
    const Ran sent = run({"storescu", "-aet", "MODALITY", "-aec", "GATE", "127.0.0.1",
                          std::to_string(port_), files[0].string()},
                         temp_.path());
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_TRUE(waitUntil([&] { return fs::exists(output_ / files[0].filename()); }));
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
        const Ran ran = run(
            {OBSCURION_CLI_PATH, "--no-config", "--gateway-config", config.string()}, temp_.path());
        EXPECT_EQ(ran.exitCode, 2) << c.text << ran.output;
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
    }
}

TEST_F(GatewayCliTest, RefusesGatewayOptionsItCannotUse) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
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
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {OBSCURION_CLI_PATH, "--no-config"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        const Ran ran = run(words, temp_.path());
        EXPECT_EQ(ran.exitCode, 2) << c.message << ": " << ran.output;
        EXPECT_NE(ran.output.find(c.message), std::string::npos) << ran.output;
    }
}

}  // namespace
