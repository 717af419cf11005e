// The file that keeps the key behind the new UIDs.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "KeyFile.h"
#include "Platform.h"
#include "PrivateFile.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// One file goes through its life here: made, read again, refused because of its mode, then refused
// because of its content. The order matters, as each step works on what the step before left.
TEST(UidKeyFile, CreatedOnceForItsOwnerAndRefusedWhenOthersMayReadIt) {
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    std::vector<unsigned char> created;
    const OFCondition made = loadOrCreateUidKey(file, created);
    ASSERT_TRUE(made.good()) << made.text();
    // The key is 32 bytes in memory. On disk it is 64 hexadecimal digits and a line end, 65 bytes.
    ASSERT_EQ(created.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the bits for the file's type, leaving the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<unsigned char> read;
    EXPECT_TRUE(loadOrCreateUidKey(file, read).good());
    EXPECT_EQ(read, created);  // kept, not made anew

    ::chmod(file.c_str(), 0644);
    // The content is still the good key, so the refusal comes from the mode alone.
    const OFCondition shared = loadOrCreateUidKey(file, read);
    EXPECT_TRUE(shared.bad());
    EXPECT_EQ(std::string(shared.text()),
              "The key file '" + file + "' must be a regular file readable by its owner only.");
    ::chmod(file.c_str(), 0600);
    // The mode was put back first, or the complaint would again be about access. These 10 bytes
    // are fewer than a key needs, and that is reported as damage, not with a size as for a file
    // that is too long.
    writeBytes(file, "not a key\n");
    ::chmod(file.c_str(), 0600);
    const OFCondition damaged = loadOrCreateUidKey(file, read);
    EXPECT_TRUE(damaged.bad());
    EXPECT_EQ(std::string(damaged.text()), "The key file '" + file + "' is damaged.");
}

TEST(UidKeyFile, AFileTooLongForAKeySaysItsSizeAndAKeyWithItsLineEndIsRead) {
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    // Two digits make one byte, so 64 times 'a' reads as 32 bytes of 0xaa.
    const std::string digits(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        ::mode_t mode;
        std::string says;  // empty: read
    };
    const std::string refusedForOthers =
        "The key file '" + file + "' must be a regular file readable by its owner only.";
    // A key is accepted bare (64 bytes), with a line end (65) or with CR and LF (66), though the
    // message for longer files speaks of 65. Two keys with their line ends make 2 * 65 = 130 bytes
    // and are refused, so the first of them is not quietly used.
    const Case cases[] = {
        {"bare", digits, 0600, ""},
        {"lineEnd", digits + "\n", 0600, ""},
        {"crlf", digits + "\r\n", 0600, ""},
        {"twoKeys", digits + "\n" + digits + "\n", 0600,
         "The key file '" + file + "' must hold 65 bytes; it holds 130."},
        {"large", std::string(5000, 'a'), 0600,
         "The key file '" + file + "' must hold 65 bytes; it holds 5000."},
        // Others' access is the graver fault, whatever the size.
        {"largeAndShared", std::string(5000, 'a'), 0644, refusedForOthers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with a new file, so nothing of the last case's mode or content carries
        // over.
        fs::remove(file);
        writeBytes(file, c.text);
        // The mode is set explicitly, since that of a newly written file depends on the umask.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        std::vector<unsigned char> key;
        const OFCondition read = loadOrCreateUidKey(file, key);
        if (c.says.empty()) {
            EXPECT_TRUE(read.good()) << read.text();
            EXPECT_EQ(key, std::vector<unsigned char>(32, 0xaa));
        } else {
            EXPECT_TRUE(read.bad());
            EXPECT_EQ(std::string(read.text()), c.says);
        }
        EXPECT_EQ(readBytes(file), c.text);  // never replaced
    }
}

// Every file shows `mode` while it lives, as on a file system that keeps no
// modes (FAT, exFAT).
struct ShownMode {
    // Tied to a scope, so the destructor puts back -1, the real modes, even when a failed ASSERT
    // leaves the test early. Otherwise the pretended mode would reach later tests.
    explicit ShownMode(int mode) { obscurion::platform::showModeForTests(mode); }
    ~ShownMode() { obscurion::platform::showModeForTests(-1); }
};

TEST(UidKeyFile, MadeWithoutHardLinksAndNeverReplacingAnother) {
    using obscurion::platform::FileCall;
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    // FAT and exFAT refuse hard links, every time.
    obscurion::platform::failNextCalls(FileCall::link, EPERM, 2);
    std::vector<unsigned char> created;
    // With hard links refused, the key has to get its name in another way. The checks below ask
    // the same of it as before: mode 0600, and the same key when read again.
    const OFCondition made = loadOrCreateUidKey(file, created);
    ASSERT_TRUE(made.good()) << made.text();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<unsigned char> read;
    ASSERT_TRUE(loadOrCreateUidKey(file, read).good());
    EXPECT_EQ(read, created);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A key another run made while this one wrote its own is the one kept.
    fs::remove(file);
    const std::string other(64, 'a');
    // The hook runs just before the link call, when this run has already found no key and written
    // its own. The other key thus appears in the narrow gap where a careless replacement would
    // destroy it.
    obscurion::platform::beforeNextCall(FileCall::link, [&] {
        writeBytes(file, other + "\n");
        ::chmod(file.c_str(), 0600);
    });
    obscurion::platform::failNextCalls(FileCall::link, EPERM, 2);
    ASSERT_TRUE(loadOrCreateUidKey(file, read).good());
    // Clears any failures not used up, so they cannot hit a link call of a later test.
    obscurion::platform::failNextCalls(FileCall::link, 0, 0);
    // The caller gets the key that is on disk, not the one this run made. Otherwise two runs
    // started together would work with different keys.
    EXPECT_EQ(read, std::vector<unsigned char>(32, 0xaa));
}

TEST(UidKeyFile, WarnsWhereItsFileSystemCannotKeepItPrivate) {
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    const std::string warning =
        "The file system of '" + file + "' cannot keep it private: other users may read it.";
    struct Case {
        const char* what;
        int shownMode;  // -1: the file system keeps modes
        std::string expected;
    };
    // All cases share one file, so their order counts: the first makes the key and the others read
    // it. The warning comes at each load from such a file system, not only when the key is made.
    for (const Case& c : {Case{"made on FAT", 0777, warning}, Case{"read on FAT", 0777, warning},
                          Case{"read on exFAT", 0755, warning}, Case{"read where kept", -1, ""}}) {
        SCOPED_TRACE(c.what);
        // Lives for one turn of the loop, so each case ends with the real modes back in force.
        const ShownMode shown(c.shownMode);
        std::vector<unsigned char> key;
        std::string said;
        const OFCondition loaded = loadOrCreateUidKey(file, key, &said);
        ASSERT_TRUE(loaded.good()) << loaded.text();
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(said, c.expected);
    }
    // Where modes are kept, a key its owner let others read is still refused,
    // and left as it was.
    ::chmod(file.c_str(), 0644);
    std::vector<unsigned char> key;
    std::string said;
    // A mode of 0755 was accepted above and 0644 is refused here. What decides is whether the file
    // system can keep modes at all: if it can, the owner could have kept the file private.
    EXPECT_TRUE(loadOrCreateUidKey(file, key, &said).bad());
    EXPECT_EQ(said, "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UserKeyFolder, XdgDataHomeWhenAbsoluteElseTheHomeFolders) {
    const struct {
        const char* xdg;
        const char* home;
        // Empty when neither variable gives an absolute path. A relative path counts as not set,
        // so "relative/data" falls back to the home folder, and "home/u" as home gives no folder
        // at all.
        const char* folder;
    } cases[] = {
        {"/data", "/home/u", "/data/obscurion"},
        {nullptr, "/home/u", "/home/u/.local/share/obscurion"},
        {"", "/home/u", "/home/u/.local/share/obscurion"},
        {"relative/data", "/home/u", "/home/u/.local/share/obscurion"},
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
        {nullptr, "home/u", ""},
        {"/data", nullptr, "/data/obscurion"},
    };
    for (const auto& c : cases) {
        // A std::string must not be built from a null pointer, hence the words put in for an unset
        // variable.
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        // The form with arguments is checked first, then the one that reads the environment. Both
        // must agree for each case.
        EXPECT_EQ(userKeyFolder(c.xdg, c.home).string(), c.folder);
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(userKeyFolder().string(), c.folder);
    }
}

// The user's key folder is made, for its owner alone, when the first key
// goes there; a missing folder of any other key is a mistake, not made.
TEST(UidKeyFile, TheUsersKeyFolderIsMadeForItsOwnerAndTellsWhenTheKeyIsNew) {
    TempDir dir;
    // Makes dir/data/obscurion the user's key folder for this test. That is what allows the folder
    // to be made; the last part below shows that another one is not.
    const ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").c_str());
    // Under this umask a folder made with the usual 0777 would come out as 0755. The 0700 expected
    // below therefore shows that the mode was asked for. The old umask is put back before the
    // first ASSERT, which could leave the test.
    const ::mode_t old = ::umask(022);
    const fs::path file = dir / "data/obscurion/obscurion.key";
    std::vector<unsigned char> created;
    bool made = false;
    const OFCondition loaded = loadOrCreateUidKey(file.string(), created, nullptr, &made);
    ::umask(old);
    ASSERT_TRUE(loaded.good()) << loaded.text();
    EXPECT_TRUE(made);
    for (const fs::path& folder : {dir / "data", dir / "data/obscurion"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    std::vector<unsigned char> read;
    // Set to true beforehand, so the check shows that a mere read writes false to it and does not
    // leave it as it was.
    made = true;
    ASSERT_TRUE(loadOrCreateUidKey(file.string(), read, nullptr, &made).good());
    EXPECT_FALSE(made);
    EXPECT_EQ(read, created);

    // An existing folder keeps its mode.
    fs::remove(file);
    // A mode that differs from the 0700 of a newly made folder, so that a change to it would be
    // seen.
    ASSERT_EQ(::chmod((dir / "data/obscurion").c_str(), 0750), 0);
    ASSERT_TRUE(loadOrCreateUidKey(file.string(), read, nullptr, &made).good());
    EXPECT_TRUE(made);
    EXPECT_EQ(fs::status(dir / "data/obscurion").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    const std::string elsewhere = (dir / "missing/obscurion.key").string();
    const OFCondition refused = loadOrCreateUidKey(elsewhere, read, nullptr, &made);
    EXPECT_TRUE(refused.bad());
    // The flag was true from the call before, so a refusal sets it to false as well.
    EXPECT_FALSE(made);
    EXPECT_EQ(std::string(refused.text()), "The key file '" + elsewhere + "' cannot be created.");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(UidKeyFile, TheNewKeyNoticeSaysWhereAndWhatItMeans) {
    EXPECT_EQ(newKeyNotice("/home/u/.local/share/obscurion/obscurion.key"),
              "A new key was made in '/home/u/.local/share/obscurion/obscurion.key'. Keep it "
              "private and keep it: runs with the same key give the same new UIDs, IDs and date "
              "shifts.");
}

}  // namespace
