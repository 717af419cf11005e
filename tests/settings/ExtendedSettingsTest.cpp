// The second settings file: plain "key = value" lines beside config.dat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ExtendedSettings.h"
#include "TestSupport.h"

// Settings are written positionally, in the order the file lists them; the
// later fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// A file that does not exist counts as a successful load: the record keeps its defaults and no
// file appears until something is saved.
TEST(ExtendedSettings, MissingFileGivesTheDefaultsAndSavingRoundTrips) {
    TempDir dir;
    ExtendedSettings settings;
    EXPECT_TRUE(loadExtendedSettings(settings, dir / "obscurion.conf").ok);
    EXPECT_EQ(settings, ExtendedSettings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "obscurion.conf"));  // reading writes nothing

    settings.basicProfile = 1;
    ASSERT_TRUE(saveExtendedSettings(settings, dir / "obscurion.conf").ok);
    // Only this one line is searched for, so the check does not depend on the heading or on the
    // other keys in the file.
    EXPECT_NE(readBytes(dir / "obscurion.conf").find("basic_profile = 1\n"), std::string::npos);
    ExtendedSettings loaded;
    EXPECT_TRUE(loadExtendedSettings(loaded, dir / "obscurion.conf").ok);
    EXPECT_EQ(loaded, settings);

    // Each key is read into its own field.
    for (const ExtendedSettings& each :
         {ExtendedSettings{0, 1, 0}, ExtendedSettings{0, 0, 1}, ExtendedSettings{0, 0, 0, 1},
          ExtendedSettings{0, 0, 0, 0, 1}}) {
        ASSERT_TRUE(saveExtendedSettings(each, dir / "obscurion.conf").ok);
        // A fresh record for each round, so a 1 left from the round before cannot hide a key that
        // was not read. Each case sets a single field, so a mix-up of two keys in just one of the
        // two functions puts the 1 in the wrong place.
        ExtendedSettings again;
        EXPECT_TRUE(loadExtendedSettings(again, dir / "obscurion.conf").ok);
        EXPECT_EQ(again, each);
    }
}

TEST(ExtendedSettings, ThePixelRulesFileIsAPathAsItStandsAndBlankAllTextASwitch) {
    TempDir dir;
    const fs::path file = dir / "obscurion.conf";
    // The two blanks before and after the path are dropped, while the one inside "site rules.txt"
    // belongs to the value. The switch accepts "on" and is later written back as 1.
    writeBytes(file, "pixel_rules =  /srv/rules/site rules.txt  \nblank_all_text = on\n");
    ExtendedSettings settings;
    ASSERT_TRUE(loadExtendedSettings(settings, file).ok);
    EXPECT_EQ(settings.pixelRules, "/srv/rules/site rules.txt");
    EXPECT_EQ(settings.blankAllText, 1);
    ASSERT_TRUE(saveExtendedSettings(settings, file).ok);
    // The leading "\n" in the searched text makes sure that the key starts a line of its own; it
    // also fixes the order of the two keys.
    EXPECT_NE(readBytes(file).find("\npixel_rules = /srv/rules/site rules.txt\nblank_all_text = 1\n"),
              std::string::npos)
        << readBytes(file);
    ExtendedSettings again;
    ASSERT_TRUE(loadExtendedSettings(again, file).ok);
    EXPECT_EQ(again, settings);
    // Unset, neither key is written; a path the file could not give back as
    // it is is not written either.
    for (const char* path : {"", "/srv/rules#1.txt", " /srv/lead.txt"}) {
        // The '#' would start a comment, so "/srv/rules#1.txt" would come back as "/srv/rules",
        // and the leading blank of " /srv/lead.txt" would be trimmed. Leaving the key out keeps a
        // different path from being read later.
        ExtendedSettings unset;
        unset.pixelRules = path;
        // Saving still reports success when the path is left out, so a caller cannot tell from the
        // result that it was not stored.
        ASSERT_TRUE(saveExtendedSettings(unset, file).ok);
        EXPECT_EQ(readBytes(file).find("pixel_rules"), std::string::npos) << path;
        EXPECT_EQ(readBytes(file).find("blank_all_text"), std::string::npos) << path;
    }
    // A key without a value is an error and not a way to unset the path; to unset it the line has
    // to be absent.
    writeBytes(file, "pixel_rules =\n");
    const SettingsResult empty = loadExtendedSettings(settings, file);
    EXPECT_FALSE(empty.ok);
    EXPECT_NE(empty.errorText.find("line 1: 'pixel_rules' has no value; it takes a path."),
              std::string::npos)
        << empty.errorText;
}

TEST(ExtendedSettings, KeyedPatientIdIsReadAndWrittenOnlyWhenOn) {
    TempDir dir;
    const fs::path file = dir / "obscurion.conf";
    // Keys are matched without regard to case, and "yes" stands for 1.
    writeBytes(file, "Keyed_Patient_ID = yes\n");
    ExtendedSettings settings;
    ASSERT_TRUE(loadExtendedSettings(settings, file).ok);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(settings, (ExtendedSettings{0, 0, 0, 0, 1}));

    // Off, the file reads as a version without the key writes it.
    ASSERT_TRUE(saveExtendedSettings(ExtendedSettings{1, 0, 0, 0}, file).ok);
    // The whole file is compared. The first three keys are written even when 0, whereas
    // keep_intervals, like keyed_patient_id, is missing when it is 0.
    EXPECT_EQ(readBytes(file),
              "# Obscurion: settings beside config.dat\nbasic_profile = 1\nkeep_subfolders = "
              "0\nmapping_file = 0\n");
    ASSERT_TRUE(saveExtendedSettings(ExtendedSettings{0, 0, 0, 0, 1}, file).ok);
    EXPECT_NE(readBytes(file).find("\nkeyed_patient_id = 1\n"), std::string::npos);
    ExtendedSettings again;
    ASSERT_TRUE(loadExtendedSettings(again, file).ok);
    EXPECT_EQ(again, (ExtendedSettings{0, 0, 0, 0, 1}));

    // The refusal of an unknown key lists the valid ones, so adding or renaming a key changes this
    // expected text too.
    writeBytes(file, "colour = 1\n");
    const SettingsResult unknown = loadExtendedSettings(again, file);
    EXPECT_NE(unknown.errorText.find(
                  "its keys are basic_profile, keep_intervals, keep_subfolders, mapping_file, "
                  "keyed_patient_id, pixel_check, pixel_rules and blank_all_text."),
              std::string::npos)
        << unknown.errorText;
}

// The pixel check is on unless the file turns it off, and only its being
// off is written.
TEST(ExtendedSettings, PixelCheckIsOnByDefaultAndWrittenOnlyWhenOff) {
    TempDir dir;
    const fs::path file = dir / "obscurion.conf";
    ExtendedSettings settings;
    // The default is 1 here, unlike the other switches, so a zeroed record would not be a default
    // one.
    EXPECT_EQ(settings.pixelCheck, 1);
    ASSERT_TRUE(saveExtendedSettings(settings, file).ok);
    // The default is left out of the file, so a file without the key has to mean "on".
    EXPECT_EQ(readBytes(file).find("pixel_check"), std::string::npos);
    settings.pixelCheck = 0;
    ASSERT_TRUE(saveExtendedSettings(settings, file).ok);
    EXPECT_NE(readBytes(file).find("\npixel_check = 0\n"), std::string::npos);
    // This record starts with the check on, so the 0 expected below can only have come from the
    // file.
    ExtendedSettings again;
    ASSERT_TRUE(loadExtendedSettings(again, file).ok);
    EXPECT_EQ(again.pixelCheck, 0);
    // The record still holds 0 from the load before, and a load leaves fields without a key alone,
    // so the 1 must come from this line.
    writeBytes(file, "pixel_check = on\n");
    ASSERT_TRUE(loadExtendedSettings(again, file).ok);
    EXPECT_EQ(again.pixelCheck, 1);
}

// UTF-16LE of an ASCII text.
std::string utf16le(const std::string& ascii) {
    std::string wide;
    // The low byte comes first: "ba" becomes 62 00 61 00. No byte order mark is added; the case
    // that needs one puts it in front itself. The braces append both chars, including the zero.
    for (char c : ascii) wide += {c, '\0'};
    return wide;
}

TEST(ExtendedSettings, TheSpellingsPeopleWriteAreReadAndAnyOtherLineIsRefusedByItsNumber) {
    // Every load starts from this record: a key that is read flips or keeps
    // its field, and a refused file leaves all three as they were.
    const ExtendedSettings start{0, 1, 1};
    const struct {
        const char* name;
        // A std::string, because some texts contain zero bytes. Those built from a literal with a
        // zero inside need an explicit length, as in "utf16be" with its 4, or a separate '\0'
        // added, since a plain conversion would stop at the zero.
        std::string text;
        ExtendedSettings read;  // when accepted
        int line;               // when refused: the line named, and what is said of it
        std::string says;
    } cases[] = {
        {"empty", "", start, 0, {}},
        {"trailingComment", "basic_profile = 1 # from now on\n", {1, 1, 1}, 0, {}},
        {"commentWithoutBlanks", "basic_profile=1#x", {1, 1, 1}, 0, {}},
        {"keepIntervals", "keep_intervals = yes\n", {0, 1, 1, 1}, 0, {}},
        {"commentsBlanksTabsCrlf",
         "# settings\r\n\r\n \t basic_profile\t=\t1 \t\r\n   # indented\r\n",
         {1, 1, 1},
         0,
         {}},
        {"byteOrderMark",
         "\xEF\xBB\xBF"
         "basic_profile = 1\n",
         {1, 1, 1},
         0,
         {}},
        {"upperCase",
         "basic_profile = YES\nkeep_subfolders = OFF\nmapping_file = FALSE\n",
         {1, 0, 0},
         0,
         {}},
        {"mixedCase",
         "basic_profile = tRuE\nkeep_subfolders = No\nmapping_file = oFf\n",
         {1, 0, 0},
         0,
         {}},
        {"onAndDigits",
         "Basic_Profile = On\nKEEP_SUBFOLDERS = 0\nmapping_file = 1\n",
         {1, 0, 1},
         0,
         {}},
        {"colon", "basic_profile: 1\n", start, 1, "'basic_profile: 1' is not a setting"},
        {"utf16le", "\xFF\xFE" + utf16le("basic_profile = 1\r\n"), start, 1, "UTF-16"},
        {"utf16be", std::string("\xFE\xFF\0b", 4), start, 1, "UTF-16"},
        {"utf16WithoutMark", utf16le("basic_profile = 1\n"), start, 1, "byte 0x00 is not text"},
        {"nulAfterAGoodLine", std::string("basic_profile = 1\nmapping_file = 0") + '\0' + "\n",
         start, 2, "byte 0x00 is not text"},
        {"latin1Comment", "basic_profile = 1\n# caf\xE9\n", start, 2, "byte 0xe9 is not UTF-8"},
        {"carriageReturnsOnly", "basic_profile = 1\rkeep_subfolders = 0\r", start, 1,
         "byte 0x0d is not text"},
        {"unknownKey", "basic_profile = 1\n\ncolour = 1\n", start, 3,
         "'colour' is not a setting of this file"},
        {"badValue", "# mine\nbasic_profile = maybe\n", start, 2,
         "'basic_profile' takes 1 or 0 (or yes/no, true/false, on/off), not 'maybe'."},
        {"two", "keep_subfolders = 2\n", start, 1, "not '2'"},
        {"twoValues", "mapping_file = 1 0\n", start, 1, "not '1 0'"},
        {"noValue", "mapping_file =  # later\n", start, 1, "'mapping_file' has no value"},
        {"noKey", " = 1\n", start, 1, "no key before '='"},
        {"garbage", "\x01\xFF garbage = = =\n", start, 1, "byte 0x01 is not text"},
        {"garbageWords", "basic_profile = 1\nplease anonymize\n", start, 2,
         "'please anonymize' is not a setting; write key = value"},
        {"longValueIsCut", "basic_profile = " + std::string(100, 'x'), start, 1,
         "not '" + std::string(40, 'x') + "...'."},
        {"setTwice", "basic_profile = 1\nkeep_subfolders = 0\nBASIC_PROFILE = 0\n", start, 3,
         "'basic_profile' is set a second time (first on line 1)"},
    };
    TempDir dir;
    const fs::path file = dir / "obscurion.conf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file, c.text);
        // Each case begins with the same values, {0, 1, 1}, so a key that is absent from the text
        // shows up as an unchanged field.
        ExtendedSettings settings = start;
        const SettingsResult result = loadExtendedSettings(settings, file);
        if (c.line == 0) {
            EXPECT_TRUE(result.ok) << result.errorText;
            EXPECT_EQ(settings, c.read);
        } else {
            EXPECT_FALSE(result.ok);
            const std::string where = file.string() + ", line " + std::to_string(c.line) + ": ";
            // Searching backwards from position 0 can match only at the very start, so this asks
            // whether the message begins with the path and line.
            EXPECT_EQ(result.errorText.rfind(where, 0), 0u) << result.errorText;
            EXPECT_NE(result.errorText.find(c.says), std::string::npos) << result.errorText;
            EXPECT_EQ(settings, start);
        }
    }
}

TEST(ExtendedSettings, OnlyARegularFileOfAtMost64KiBIsReadAndNothingElseIsWaitedFor) {
    TempDir dir;
    const ExtendedSettings start{0, 1, 0};
    // Used for files refused as a whole. Their message has a blank right after the path instead of
    // ", line N: ", because no single line is at fault.
    const auto refused = [&](const fs::path& file, const std::string& says) {
        SCOPED_TRACE(file.filename().string());
        ExtendedSettings settings = start;
        const SettingsResult result = loadExtendedSettings(settings, file);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorText.rfind(file.string() + " ", 0), 0u) << result.errorText;
        EXPECT_NE(result.errorText.find(says), std::string::npos) << result.errorText;
        EXPECT_EQ(settings, start);
    };

    // 64 KiB is read, one byte more is not.
    const std::string limit = "basic_profile = 1\n#" + std::string(65536 - 20, '-') + "\n";
    // The setting line takes 18 bytes, the '#' and the last newline one each, which makes the 20
    // subtracted above: 18 + 1 + 65516 + 1 = 65536.
    ASSERT_EQ(limit.size(), 65536u);
    writeBytes(dir / "limit.conf", limit);
    ExtendedSettings settings = start;
    EXPECT_TRUE(loadExtendedSettings(settings, dir / "limit.conf").ok);
    EXPECT_EQ(settings.basicProfile, 1);
    // The added byte is only an empty line, which is valid in itself, so size alone is the reason
    // for the refusal.
    writeBytes(dir / "large.conf", limit + "\n");
    refused(dir / "large.conf", "is larger than 64 KiB");

    fs::create_directory(dir / "folder.conf");
    refused(dir / "folder.conf", "is a folder");
    // A pipe with no writer would block an ordinary opening for good.
    ASSERT_EQ(::mkfifo((dir / "pipe.conf").c_str(), 0600), 0);
    refused(dir / "pipe.conf", "pipe, socket or device");
    // The link is judged by what it points to. /dev/zero never ends, so reading until the end of
    // the file would not return.
    fs::create_symlink("/dev/zero", dir / "zero.conf");
    refused(dir / "zero.conf", "pipe, socket or device");
}

TEST(ExtendedSettings, AFileThatOthersMayChangeIsRefusedAndASavedOneIsTheOwnersAlone) {
    TempDir dir;
    const fs::path file = dir / "obscurion.conf";
    // The profile is on here and off in the file, so a file that was wrongly accepted would show
    // up as the profile being switched off.
    const ExtendedSettings start{1, 0, 0};
    struct Case {
        const char* name;
        ::mode_t mode;
        bool otherOwner;   // given to another user (only root can)
        const char* says;  // empty: read
    };
    const Case cases[] = {
        {"own", 0644, false, ""},
        {"ownPrivate", 0600, false, ""},
        {"groupWrites", 0664, false, " may be written by other users; "},
        {"othersWrite", 0646, false, " may be written by other users; "},
        {"anotherUsers", 0644, true, " belongs to another user; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file, "basic_profile = 0\n");
        // Set explicitly, because the umask may take bits away from the mode a file is created
        // with.
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        // Given to nobody (65534), which only root may do.
        if (c.otherOwner && ::chown(file.c_str(), 65534, 65534) != 0) {
            // GTEST_SKIP would return from the whole test, so this case alone is passed over with
            // a printed note.
            std::printf("[  SKIPPED ] %s: only root can give a file away\n", c.name);
            continue;
        }
        ExtendedSettings settings = start;
        const SettingsResult result = loadExtendedSettings(settings, file);
        if (*c.says == 0) {
            EXPECT_TRUE(result.ok) << result.errorText;
            EXPECT_EQ(settings.basicProfile, 0);
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.errorText.rfind(file.string() + c.says, 0), 0u) << result.errorText;
            EXPECT_EQ(settings, start);  // the profile stays on
        }
        // The file is made anew for each case, so that neither owner nor mode carries over to the
        // next one.
        fs::remove(file);
    }

    // Whatever the umask lets the group or others write, a saved file is read again.
    const ::mode_t umask = ::umask(0002);
    // With this umask a file created with mode 0666 would end up as 0664, the very mode refused in
    // "groupWrites". The umask belongs to the whole process, so it is put back before an assertion
    // can leave the test.
    const SettingsResult saved = saveExtendedSettings(start, file);
    ::umask(umask);
    ASSERT_TRUE(saved.ok) << saved.errorText;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // 022 covers the write bits of the group and of others; 0664, for example, would leave 020.
    EXPECT_EQ(st.st_mode & 022, 0u);
    ExtendedSettings again;
    EXPECT_TRUE(loadExtendedSettings(again, file).ok);
    EXPECT_EQ(again, start);
}

}  // namespace
