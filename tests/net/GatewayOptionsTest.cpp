// The gateway's small pieces: the callers --allow names, where the spool and
// the quarantine go by default, and the spool's names, which keep the order
// of arrival across restarts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "GatewayOptions.h"
#include "Spool.h"
#include "TestSupport.h"

namespace {

using namespace obscurion::net;
using testing_support::TempDir;

TEST(GatewayOptionsTest, ReadsTheCallersAllowNames) {
    struct Case {
        const char* text;
        std::optional<AllowedCaller> caller;
    };
    const Case cases[] = {
        {"MODALITY", AllowedCaller{"MODALITY", ""}},
        {"PACS@10.0.0.5", AllowedCaller{"PACS", "10.0.0.5"}},
        {"SIXTEEN-LETTERS!", AllowedCaller{"SIXTEEN-LETTERS!", ""}},
        {"SEVENTEEN-LETTERS", std::nullopt},
        {"", std::nullopt},
        {"@10.0.0.5", std::nullopt},
        {"PACS@", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseAllowedCaller(c.text), c.caller) << c.text;
}

TEST(GatewayOptionsTest, PutsTheSpoolAndTheQuarantineBesideOutputUnlessTold) {
    GatewayOptions options;
    for (const char* output : {"/data/out", "/data/out/", "/data/out//"}) {
        EXPECT_EQ(spoolFolderFor(options, output), "/data/out.spool") << output;
        EXPECT_EQ(quarantineFolderFor(options, output), "/data/out.quarantine") << output;
    }
    options.spoolFolder = "/var/spool/gw";
    options.quarantineFolder = "/var/quarantine";
    EXPECT_EQ(spoolFolderFor(options, "/data/out"), "/var/spool/gw");
    EXPECT_EQ(quarantineFolderFor(options, "/data/out"), "/var/quarantine");
}

// Names given after a restart sort after those an earlier run left, even
// when they came with a clock set back.
TEST(GatewayOptionsTest, SpoolNamesKeepTheOrderOfArrivalAcrossRestarts) {
    TempDir temp;
    const std::string folder = (temp / "spool").string();
    std::filesystem::create_directories(folder);
    const std::string left = "18000000000000000000-1.2.3.dcm";
    testing_support::writeBytes(temp / "spool" / left, "left by an earlier run");
    // Not a number this spool gives: it neither stops the start nor sets the numbers.
    const std::string strange = "99999999999999999999-1.2.9.dcm";
    testing_support::writeBytes(temp / "spool" / strange, "put there by hand");
    Spool spool(folder);
    int error = 0;
    ASSERT_TRUE(spool.prepare(error));
    std::vector<std::string> names = {left};
    for (const char* uid : {"1.2.5", "1.2.4", "no uid/../x"}) {
        std::unique_ptr<Spool::Incoming> incoming = spool.begin(error);
        ASSERT_TRUE(incoming) << error;
        std::string name;
        ASSERT_TRUE(spool.commit(*incoming, uid, name, error)) << error;
        names.push_back(name);
    }
    names.push_back(strange);
    EXPECT_EQ(spool.waiting(), names);
    EXPECT_EQ(Spool::instanceName(names[1]), "1.2.5.dcm");
    EXPECT_EQ(Spool::instanceName(names[2]), "1.2.4.dcm");
    // What cannot be a file name is not taken into one.
    EXPECT_EQ(Spool::instanceName(names[3]), "unknown.dcm");
}

}  // namespace
