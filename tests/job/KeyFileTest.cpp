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

#include <filesystem>
#include <functional>

#include "KeyFile.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

TEST(UidKeyFile, CreatedOnceForItsOwnerAndRefusedWhenOthersMayReadIt) {
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    std::vector<unsigned char> created;
    const OFCondition made = loadOrCreateUidKey(file, created);
    ASSERT_TRUE(made.good()) << made.text();
    ASSERT_EQ(created.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<unsigned char> read;
    EXPECT_TRUE(loadOrCreateUidKey(file, read).good());
    EXPECT_EQ(read, created);  // kept, not made anew

    ::chmod(file.c_str(), 0644);
    const OFCondition shared = loadOrCreateUidKey(file, read);
    EXPECT_TRUE(shared.bad());
    EXPECT_EQ(std::string(shared.text()),
              "The key file '" + file + "' must be a regular file readable by its owner only.");
    ::chmod(file.c_str(), 0600);
    writeBytes(file, "not a key\n");
    ::chmod(file.c_str(), 0600);
    const OFCondition damaged = loadOrCreateUidKey(file, read);
    EXPECT_TRUE(damaged.bad());
    EXPECT_EQ(std::string(damaged.text()), "The key file '" + file + "' is damaged.");
}

TEST(UidKeyFile, AFileTooLongForAKeySaysItsSizeAndAKeyWithItsLineEndIsRead) {
    TempDir dir;
    const std::string file = (dir / "obscurion.key").string();
    const std::string digits(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        ::mode_t mode;
        std::string says;  // empty: read
    };
    const std::string refusedForOthers =
        "The key file '" + file + "' must be a regular file readable by its owner only.";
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
        fs::remove(file);
        writeBytes(file, c.text);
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

}  // namespace
