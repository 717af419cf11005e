// The second settings file: plain "key = value" lines beside config.dat.
#include <gtest/gtest.h>

#include "ExtendedSettings.h"
#include "TestSupport.h"

namespace {

using namespace testing_support;

TEST(ExtendedSettings, MissingFileGivesTheDefaultsAndSavingRoundTrips) {
    TempDir dir;
    ExtendedSettings settings;
    EXPECT_TRUE(loadExtendedSettings(settings, dir / "obscurion.conf").ok);
    EXPECT_EQ(settings, ExtendedSettings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "obscurion.conf"));  // reading writes nothing

    settings.basicProfile = 1;
    ASSERT_TRUE(saveExtendedSettings(settings, dir / "obscurion.conf").ok);
    EXPECT_NE(readBytes(dir / "obscurion.conf").find("basic_profile = 1\n"), std::string::npos);
    ExtendedSettings loaded;
    EXPECT_TRUE(loadExtendedSettings(loaded, dir / "obscurion.conf").ok);
    EXPECT_EQ(loaded, settings);

    // Each key is read into its own field.
    for (const ExtendedSettings& each : {ExtendedSettings{0, 1, 0}, ExtendedSettings{0, 0, 1}}) {
        ASSERT_TRUE(saveExtendedSettings(each, dir / "obscurion.conf").ok);
        ExtendedSettings again;
        EXPECT_TRUE(loadExtendedSettings(again, dir / "obscurion.conf").ok);
        EXPECT_EQ(again, each);
    }
}

TEST(ExtendedSettings, OddLinesAreIgnoredAndLeaveTheDefaults) {
    const struct {
        const char* text;
        int basicProfile;
    } cases[] = {
        {"basic_profile=1", 1},
        {"  basic_profile   =   1  \r\n", 1},
        {"# basic_profile = 1\n", 0},
        {"basic_profile = yes\n", 0},
        {"basic_profile = 2\n", 0},
        {"basic_profile\n", 0},
        {"other = 1\nbasic_profile = 1\n", 1},
        {"basic_profile = 1\nbasic_profile = 0\n", 0},
        {"\x01\xff garbage = = =\n", 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeBytes(dir / "obscurion.conf", c.text);
        ExtendedSettings settings;
        EXPECT_TRUE(loadExtendedSettings(settings, dir / "obscurion.conf").ok) << c.text;
        EXPECT_EQ(settings.basicProfile, c.basicProfile) << c.text;
    }
}

}  // namespace
