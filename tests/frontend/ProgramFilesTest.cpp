#include <gtest/gtest.h>

#include "ProgramFiles.h"

namespace {

// Without a base folder the names stay relative: messages and the log show
// them as the user knows them, and they follow the working directory.
TEST(ProgramFiles, WithoutABaseFolderTheNamesAreBare) {
    const ProgramFiles files;
    EXPECT_EQ(files.config.native(), "config.dat");
    EXPECT_EQ(files.log.native(), "Obscurion.log");
    EXPECT_EQ(files.extendedConfig.native(), "obscurion.conf");
    EXPECT_EQ(files.uidKey.native(), "obscurion.key");
}

TEST(ProgramFiles, EveryFileLiesInTheBaseFolder) {
    const ProgramFiles files("/home/user/.obscurion");
    EXPECT_EQ(files.config.native(), "/home/user/.obscurion/config.dat");
    EXPECT_EQ(files.log.native(), "/home/user/.obscurion/Obscurion.log");
    EXPECT_EQ(files.extendedConfig.native(), "/home/user/.obscurion/obscurion.conf");
    EXPECT_EQ(files.uidKey.native(), "/home/user/.obscurion/obscurion.key");
}

}  // namespace
