#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ProgramFiles.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Without a base folder the names stay relative: messages and the log show
// them as the user knows them, and they follow the working directory. The
// key is the user's own (below).
TEST(ProgramFiles, WithoutABaseFolderTheNamesAreBare) {
    const ProgramFiles files;
    EXPECT_EQ(files.config.native(), "config.dat");
    EXPECT_EQ(files.log.native(), "Obscurion.log");
    EXPECT_EQ(files.extendedConfig.native(), "obscurion.conf");
    EXPECT_EQ(files.keepWords.native(), "keep-words.txt");
}

TEST(ProgramFiles, EveryFileLiesInTheBaseFolder) {
    const ProgramFiles files("/home/user/.obscurion");
    EXPECT_EQ(files.config.native(), "/home/user/.obscurion/config.dat");
    EXPECT_EQ(files.log.native(), "/home/user/.obscurion/Obscurion.log");
    EXPECT_EQ(files.extendedConfig.native(), "/home/user/.obscurion/obscurion.conf");
    EXPECT_EQ(files.uidKey.native(), "/home/user/.obscurion/obscurion.key");
}

// Works in `dir` while it lives.
class ScopedWorkingFolder {
  public:
    explicit ScopedWorkingFolder(const fs::path& dir) : old_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~ScopedWorkingFolder() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// Both programs, wherever they run, take the user's one key; a working
// folder that holds its own key keeps it.
TEST(ProgramFiles, TheKeyIsTheUsersOwnUnlessTheWorkingFolderHoldsOne) {
    TempDir dir;
    fs::create_directories(dir / "work");
    const ScopedWorkingFolder working(dir / "work");
    const std::string home = (dir / "home").string();
    const std::string data = (dir / "data").string();
    const struct {
        const char* name;
        const char* xdg;
        const char* home;
        std::string key;
    } cases[] = {
        {"dataHome", data.c_str(), home.c_str(), data + "/obscurion/obscurion.key"},
        {"home", nullptr, home.c_str(), home + "/.local/share/obscurion/obscurion.key"},
        {"relativeDataHome", "data", home.c_str(), home + "/.local/share/obscurion/obscurion.key"},
        {"neither", nullptr, nullptr, "obscurion.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const ScopedEnv homeVariable("HOME", c.home);
        EXPECT_EQ(ProgramFiles().uidKey.string(), c.key);
        EXPECT_EQ(defaultKeyFile().string(), c.key);
    }

    // Anything of the name in the working folder is taken (a link too: the
    // key's own checks then refuse it, rather than a key elsewhere serving).
    const ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
    for (const char* kind : {"file", "link"}) {
        SCOPED_TRACE(kind);
        fs::remove("obscurion.key");
        if (std::string(kind) == "file")
            writeBytes("obscurion.key", "");
        else
            fs::create_symlink(dir / "nowhere", "obscurion.key");
        EXPECT_EQ(ProgramFiles().uidKey.string(), "obscurion.key");
        // A base folder names its own key all the same.
        EXPECT_EQ(ProgramFiles("/base").uidKey.string(), "/base/obscurion.key");
    }
}

}  // namespace
