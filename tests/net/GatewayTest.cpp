// The gateway in this process: instances that storescu sends are
// anonymized into OUTPUT as a folder run of the same files with the same
// settings and key would write them, byte for byte; those the run fails go
// to the quarantine with their reasons; a restart treats what the spool
// still holds, first.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Gateway.h"
#include "JobTestSupport.h"
#include "NetTestSupport.h"

namespace {

using namespace testing_support;
using namespace testing_support::net;
using obscurion::net::Gateway;
using obscurion::net::GatewayOptions;

// Every file of a folder tree by its path below it, with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const std::string& name : filesBelow(folder)) files[name] = readBytes(folder / name);
    return files;
}

struct Settings {
    const char* name;
    int basicProfile;
    int keyedPatientId;
    int keepSubfolders;
};
void PrintTo(const Settings& settings, std::ostream* os) { *os << settings.name; }

class GatewayTest : public ::testing::TestWithParam<Settings> {
  protected:
    void SetUp() override { fs::create_directories(input_); }

    void choose(JobParameters& parameters) const {
        parameters.basicProfile = GetParam().basicProfile;
        parameters.keyedPatientId = GetParam().keyedPatientId;
        parameters.keepSubfolders = GetParam().keepSubfolders;
        parameters.pixelCheck = 0;
        parameters.uidKeyFile = (temp_ / "obscurion.key").string();
    }
    // Patients' files in the input folder, each named by its SOP Instance UID.
    std::vector<fs::path> instances(int count, const std::string& extra = {}) {
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            const std::string uid = "1.2.826.0.1.3680043.2.1125.7" + std::to_string(10 + i);
            DicomContent content = patientFile("PID-" + std::to_string(i % 2), "Doe^Jane");
            content.attributes.push_back({DCM_SOPClassUID, UID_CTImageStorage});
            content.attributes.push_back({DCM_SOPInstanceUID, uid});
            content.attributes.push_back({DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.9"});
            content.attributes.push_back({DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.8"});
            content.attributes.push_back({DCM_InstitutionName, "General Hospital"});
            if (!extra.empty()) content.attributes.push_back({DCM_BurnedInAnnotation, extra});
            files.push_back(input_ / (uid + ".dcm"));
            writeDicom(files.back(), content);
        }
        return files;
    }
    // Starts a gateway into `output` on a free port.
    void startGateway(const fs::path& output) {
        gatewayRun_ = std::make_unique<RunFixture>("", output.string());
        choose(gatewayRun_->parameters);
        if (!fs::exists(output)) fs::create_directories(output);
        GatewayOptions options;
        options.listenPort = port_ = freePort();
        gateway_ = std::make_unique<Gateway>(options, gatewayRun_->parameters, &log_);
        gateway_->setOnPlaced([this](const fs::path& placed) {
            std::lock_guard lock(mutex_);
            placed_.push_back(placed.string());
            return true;
        });
        std::string error;
        ASSERT_TRUE(gateway_->start(error)) << error;
    }
    Ran send(const std::vector<fs::path>& files) {
        std::vector<std::string> words = {"storescu",  "-aet",      "MODALITY",           "-aec",
                                          "OBSCURION", "127.0.0.1", std::to_string(port_)};
        for (const fs::path& file : files) words.push_back(file.string());
        return run(words, temp_.path());
    }
    bool handled(int count) const {
        const Gateway::Counts counts = gateway_->counts();
        return counts.written + counts.failed >= count;
    }
    std::string logText() const {
        std::string text;
        for (const auto& [line, level] : log_.lines()) text += line + '\n';
        return text;
    }

    TempDir temp_;
    fs::path input_ = temp_ / "in";
    int port_ = 0;
    RecordingLog log_;
    std::unique_ptr<RunFixture> gatewayRun_;
    std::unique_ptr<Gateway> gateway_;
    std::mutex mutex_;
    std::vector<std::string> placed_;
};

TEST_P(GatewayTest, WritesWhatAFolderRunOfTheSameFilesWrites) {
    const std::vector<fs::path> files = instances(4);
    fs::create_directories(temp_ / "folder-out");
    RunFixture folderRun(input_.string(), (temp_ / "folder-out").string());
    choose(folderRun.parameters);
    folderRun.run();
    const auto expected = contents(temp_ / "folder-out");
    ASSERT_EQ(expected.size(), files.size()) << "the folder run failed";

    const fs::path output = temp_ / "out";
    startGateway(output);
    const Ran sent = send(files);
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(waitUntil([&] { return handled(4); })) << logText();
    gateway_->stop();
    EXPECT_EQ(contents(output), expected) << logText();
    // Each output was handed on once, and no spool copy is left.
    std::vector<std::string> placed = placed_;
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> outputs;
    for (const auto& [name, bytes] : expected) outputs.push_back((output / name).string());
    EXPECT_EQ(placed, outputs);
    EXPECT_TRUE(filesBelow(temp_ / "out.spool").empty());
    EXPECT_FALSE(fs::exists(temp_ / "out.quarantine"));
}

// Received again, an instance gives the same output, left in place.
TEST_P(GatewayTest, GivesAnInstanceReceivedAgainTheSameOutput) {
    const std::vector<fs::path> files = instances(2);
    const fs::path output = temp_ / "out";
    startGateway(output);
    ASSERT_EQ(send(files).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return handled(2); })) << logText();
    const auto first = contents(output);
    ASSERT_EQ(send(files).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return handled(4); })) << logText();
    gateway_->stop();
    EXPECT_EQ(gateway_->counts().failed, 0) << logText();
    EXPECT_EQ(logText().find(" failed"), std::string::npos) << logText();
    EXPECT_EQ(contents(output), first);
    EXPECT_EQ(placed_.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Settings, GatewayTest,
                         ::testing::Values(Settings{"Rules", 0, 0, 0},
                                           Settings{"RulesKeepingSubfolders", 0, 0, 1},
                                           Settings{"Profile", 1, 0, 0},
                                           Settings{"ProfileKeyedIdsSubfolders", 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class GatewayQuarantineTest : public GatewayTest {};

// With the profile, a file whose Burned In Annotation says YES is refused:
// it goes to the quarantine with the run's reason beside it.
TEST_P(GatewayQuarantineTest, PutsWhatTheRunFailsInTheQuarantineWithItsReason) {
    const std::vector<fs::path> files = instances(1, "YES");
    const fs::path output = temp_ / "out";
    startGateway(output);
    ASSERT_EQ(send(files).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return handled(1); })) << logText();
    gateway_->stop();
    EXPECT_TRUE(filesBelow(output).empty());
    EXPECT_TRUE(filesBelow(temp_ / "out.spool").empty());
    const std::vector<std::string> quarantined = filesBelow(temp_ / "out.quarantine");
    ASSERT_EQ(quarantined.size(), 2u);
    const std::string instance = quarantined[0];
    EXPECT_EQ(quarantined[1], instance + ".reason.txt");
    EXPECT_TRUE(instance.ends_with("-" + files[0].filename().string())) << instance;
    // The instance as it was received, and the run's own reason.
    EXPECT_EQ(readBytes(temp_ / "out.quarantine" / instance), readBytes(files[0]));
    const std::string reason = readBytes(temp_ / "out.quarantine" / quarantined[1]);
    EXPECT_NE(reason.find("Burned in annotation"), std::string::npos) << reason;
    EXPECT_NE(logText().find("Quarantined: '" + (temp_ / "out.quarantine" / instance).string() +
                             "': " + reason.substr(0, reason.size() - 1)),
              std::string::npos)
        << logText();
    EXPECT_TRUE(placed_.empty());
}

// An output that cannot be placed is no fault of the instance: it stays in
// the spool, and is tried again until the place is there.
TEST_P(GatewayQuarantineTest, TriesAgainWhatCannotBePlacedInsteadOfQuarantiningIt) {
    const std::vector<fs::path> files = instances(1);
    const fs::path output = temp_ / "out";
    writeBytes(output, "a file where the output folder should be");
    startGateway(output);
    ASSERT_EQ(send(files).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] {
        return logText().find("It stays in the spool and is tried again.") != std::string::npos;
    })) << logText();
    EXPECT_EQ(filesBelow(temp_ / "out.spool").size(), 1u);
    EXPECT_FALSE(fs::exists(temp_ / "out.quarantine"));
    fs::remove(output);
    fs::create_directories(output);
    ASSERT_TRUE(waitUntil([&] { return handled(1); })) << logText();
    gateway_->stop();
    EXPECT_EQ(gateway_->counts().written, 1);
    EXPECT_EQ(filesBelow(output).size(), 1u);
    EXPECT_TRUE(filesBelow(temp_ / "out.spool").empty());
    EXPECT_FALSE(fs::exists(temp_ / "out.quarantine"));
}

INSTANTIATE_TEST_SUITE_P(Settings, GatewayQuarantineTest,
                         ::testing::Values(Settings{"Profile", 1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class GatewayRestartTest : public GatewayTest {};

// What the spool holds at the start is treated first, in its order, before
// anything received afterwards.
TEST_P(GatewayRestartTest, TreatsWhatTheSpoolHoldsFirst) {
    const std::vector<fs::path> files = instances(3);
    const fs::path spool = temp_ / "out.spool";
    fs::create_directories(spool);
    // Left by an earlier run: the second and first instance, in that order.
    fs::copy_file(files[1], spool / ("00000000000000000001-" + files[1].filename().string()));
    fs::copy_file(files[0], spool / ("00000000000000000002-" + files[0].filename().string()));
    startGateway(temp_ / "out");
    ASSERT_EQ(send({files[2]}).exitCode, 0);
    ASSERT_TRUE(waitUntil([&] { return handled(3); })) << logText();
    gateway_->stop();
    const fs::path output = temp_ / "out";
    EXPECT_EQ(placed_, (std::vector<std::string>{(output / files[1].filename()).string(),
                                                 (output / files[0].filename()).string(),
                                                 (output / files[2].filename()).string()}));
    EXPECT_TRUE(filesBelow(spool).empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, GatewayRestartTest,
                         ::testing::Values(Settings{"Rules", 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
