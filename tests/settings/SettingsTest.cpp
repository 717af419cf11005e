// The settings record and config.dat: byte layout, tolerant reading of cut or
// damaged files, round trips, and saves that fail without harming the old file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <random>

#include "Settings.h"
#include "SettingsFile.h"
#include "TestSupport.h"

// The largest single allocation since the last reset, so a test can prove
// that a damaged length prefix is not allocated for.
static std::atomic<std::size_t> largestAllocation{0};

// Replaces the global operator for the whole test program, so allocations inside the loading code
// are seen too. The maximum is raised without a lock: a failed exchange reloads the current value
// into `seen`, and the loop ends once that is at least `size`.
void* operator new(std::size_t size) {
    std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    // A request for zero bytes must still give a usable, non-null pointer, which malloc(0) does
    // not promise.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Out of line, so the compiler does not pair the free() with a visible new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, since both must release memory that
// came from malloc().
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Readable failure output: every field, long strings shortened.
void PrintTo(const Settings& s, std::ostream* os) {
    // A string of 40 bytes is still printed whole; one of 100000 bytes shows its first 20 and its
    // size. Note that the fields are not printed in file order: anonymizeComments comes before
    // anonymizePhysicians here, but after anonymizeInstitution in the file.
    const auto text = [](const std::string& v) {
        return v.size() <= 40
                   ? '"' + v + '"'
                   : '"' + v.substr(0, 20) + "...\" (" + std::to_string(v.size()) + " bytes)";
    };
    *os << "{" << text(s.inputPath) << ", " << text(s.outputPath) << ", " << s.overwriteExisting
        << ", " << s.writeInputToOutput << ", " << s.singleFile << ", " << s.incrementPatientId
        << ", " << s.loggingEnabled << ", " << s.verboseLogging << ", " << text(s.newPatientName)
        << ", " << text(s.newPatientId) << ", " << text(s.physiciansName) << ", "
        << text(s.institutionName) << ", " << s.anonymizeAccessionNumber << ", "
        << s.anonymizeComments << ", " << s.anonymizePhysicians << ", " << s.anonymizeInstitution
        << ", " << s.changeBirthDate << ", " << s.setAllDatesToCurrent << "}";
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A fresh folder under the system's temporary folder, removed with its content.
class TempFolder {
  public:
    // create_directory() returns false when the name is already taken, so the loop draws another
    // one. Other failures throw and end the test.
    TempFolder() {
        std::random_device random;
        do {
            path_ = fs::temp_directory_path() /
                    ("obscurion-settings-" + std::to_string(random()) + std::to_string(random()));
        } while (!fs::create_directory(path_));
    }
    // A test may have taken away the right to write in the folder, so the owner's rights come back
    // before the removal. Errors are swallowed because a destructor must not throw.
    ~TempFolder() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A literal passed here ends at its first zero byte, so data with zeros is given as a list of
// bytes instead.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The left operand is taken by value and extended, so neither argument of the caller changes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A missing file reads as no bytes, just like an empty one; tests that must tell them apart also
// ask fs::exists().
Bytes readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& file, const Bytes& bytes) {
    // Opening truncates, so a file that was longer before keeps no old tail.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Works on a copy of the record. It uses the same serialize() as the code under test and would
// follow a change of layout without complaint; the tests with literal bytes are what hold the
// layout in place.
Bytes encode(Settings settings) {
    std::string out;
    SettingsArchive archive(out);
    serialize(settings, archive);
    return bytesOf(out);
}

// Every entry of a folder tree: relative path to content ("<dir>" for folders).
std::map<std::string, Bytes> snapshot(const fs::path& folder) {
    std::map<std::string, Bytes> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Relative names make two snapshots of one folder comparable. Permissions are not part of
        // a snapshot, so a test that cares about them checks them separately.
        const std::string name = fs::relative(entry.path(), folder).string();
        entries[name] = entry.is_directory() ? bytesOf("<dir>") : readFile(entry.path());
    }
    return entries;
}

// Copies the item at one file position from a record into another, in file order.
using ItemCopy = void (*)(Settings&, const Settings&);
// The index is the position in the file minus one. The order matters: comments come fourth among
// the last six flags, after physicians and institution. A new item needs its entry at the right
// place and a larger count here and in the tests that use it.
const ItemCopy kItemsInFileOrder[18] = {
    [](Settings& d, const Settings& s) { d.inputPath = s.inputPath; },
    [](Settings& d, const Settings& s) { d.outputPath = s.outputPath; },
    [](Settings& d, const Settings& s) { d.overwriteExisting = s.overwriteExisting; },
    [](Settings& d, const Settings& s) { d.writeInputToOutput = s.writeInputToOutput; },
    [](Settings& d, const Settings& s) { d.singleFile = s.singleFile; },
    [](Settings& d, const Settings& s) { d.incrementPatientId = s.incrementPatientId; },
    [](Settings& d, const Settings& s) { d.loggingEnabled = s.loggingEnabled; },
    [](Settings& d, const Settings& s) { d.verboseLogging = s.verboseLogging; },
    [](Settings& d, const Settings& s) { d.newPatientName = s.newPatientName; },
    [](Settings& d, const Settings& s) { d.newPatientId = s.newPatientId; },
    [](Settings& d, const Settings& s) { d.physiciansName = s.physiciansName; },
    [](Settings& d, const Settings& s) { d.institutionName = s.institutionName; },
    [](Settings& d, const Settings& s) { d.anonymizeAccessionNumber = s.anonymizeAccessionNumber; },
    [](Settings& d, const Settings& s) { d.anonymizePhysicians = s.anonymizePhysicians; },
    [](Settings& d, const Settings& s) { d.anonymizeInstitution = s.anonymizeInstitution; },
    [](Settings& d, const Settings& s) { d.anonymizeComments = s.anonymizeComments; },
    [](Settings& d, const Settings& s) { d.changeBirthDate = s.changeBirthDate; },
    [](Settings& d, const Settings& s) { d.setAllDatesToCurrent = s.setAllDatesToCurrent; },
};

// Defaults, with the first `count` items (in file order) taken from `source`.
Settings firstItems(const Settings& source, int count) {
    Settings result;
    // The count must lie between 0 and 18; anything above would read past the table.
    for (int i = 0; i < count; ++i) kItemsInFileOrder[i](result, source);
    return result;
}

// The encoding of items 2 to 18 of a record.
Bytes itemsAfterFirst(Settings settings) {
    // An empty first string is stored as a single zero length byte, so dropping one byte leaves
    // exactly the other 17 items.
    settings.inputPath.clear();
    const Bytes all = encode(settings);
    return Bytes(all.begin() + 1, all.end());
}

// A record where every field differs from its default.
Settings storedRecord() {
    // The last flags hold different numbers, 2 to 6, so that two items swapped while reading do
    // not go unnoticed. The two zeros are there because those flags default to 1.
    Settings s;
    s.inputPath = "/in";
    s.outputPath = "/out";
    s.overwriteExisting = 1;
    s.writeInputToOutput = 1;
    s.singleFile = 1;
    s.incrementPatientId = 0;
    s.loggingEnabled = 1;
    s.verboseLogging = 1;
    s.newPatientName = "Doe^John";
    s.newPatientId = "P-42";
    s.physiciansName = "Dr X";
    s.institutionName = "Clinic";
    s.anonymizeAccessionNumber = 0;
    s.anonymizePhysicians = 2;
    s.anonymizeInstitution = 3;
    s.anonymizeComments = 4;
    s.changeBirthDate = 5;
    s.setAllDatesToCurrent = 6;
    return s;
}

TEST(SettingsFile, FirstStartCreatesEmptyFileAndSavesDefaults) {
    TempFolder dir;
    const fs::path file = dir.path() / "config.dat";
    Settings settings;
    // A missing file is no error: the load leaves an empty file behind and the record as it was.
    // Nothing is written into the file until the save below.
    ASSERT_TRUE(loadSettings(settings, file).ok);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(settings, Settings{});

    ASSERT_TRUE(saveSettings(settings, file).ok);
    const Bytes expected = {
        0x00,                                                             // input path
        0x00,                                                             // output path
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       //
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,       //
        0x00, 0x00, 0x00, 0x00,                                           // six mode and log flags
        0x0A, 'A',  'n',  'o',  'n',  'y',  'm',  'i',  'z',  'e',  'd',  //
        0x07, '0',  '0',  '0',  '0',  '0',  '0',  '1',                    //
        0x09, 'O',  'b',  's',  'c',  'u',  'r',  'i',  'o',  'n',        //
        0x09, 'O',  'b',  's',  'c',  'u',  'r',  'i',  'o',  'n',        //
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    };
    // The sum is 2 empty strings of 1 byte, 6 flags of 4, strings of 11, 8, 10 and 10 bytes with
    // their length bytes, and 6 more flags of 4: 2 + 24 + 39 + 24 = 89.
    ASSERT_EQ(expected.size(), 89u);
    EXPECT_EQ(readFile(file), expected);
}

// Both ways the load succeeds with defaults; the argument decides only whether a file appears.
TEST(SettingsFile, MissingFileIsCreatedOnlyWhenAsked) {
    for (const bool create : {true, false}) {
        SCOPED_TRACE(create);
        TempFolder dir;
        const fs::path file = dir.path() / "config.dat";
        Settings settings;
        EXPECT_TRUE(loadSettings(settings, file, create).ok);
        EXPECT_EQ(fs::exists(file), create);
        EXPECT_EQ(settings, Settings{});
    }
}

TEST(SettingsArchive, ItemsAreInFileOrder) {
    Settings s;
    s.inputPath = "i";
    s.outputPath = "o";
    // Four different bytes show the byte order: the lowest comes first, as 78 56 34 12. The -2 in
    // the next field shows the two's complement form, FE FF FF FF.
    s.overwriteExisting = 0x12345678;
    s.writeInputToOutput = -2;
    s.singleFile = 5;
    s.incrementPatientId = 6;
    s.loggingEnabled = 7;
    s.verboseLogging = 8;
    s.newPatientName = "n";
    s.newPatientId = "d";
    s.physiciansName = "p";
    s.institutionName = "s";
    s.anonymizeAccessionNumber = 13;
    // Stands after 16 in the expected bytes, not after 13, because the comments flag follows the
    // institution flag in the file. The numbers here follow the record's fields, so the difference
    // is visible.
    s.anonymizeComments = 14;
    s.anonymizePhysicians = 15;
    s.anonymizeInstitution = 16;
    s.changeBirthDate = 17;
    s.setAllDatesToCurrent = 18;
    const Bytes expected = {
        1, 'i', 1, 'o', 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 5, 0, 0,
        0, 6,   0, 0,   0,    7,    0,    0,    0,    8,    0,    0,    0, 1, 'n',
        1, 'd', 1, 'p', 1,    's',  13,   0,    0,    0,    15,   0,    0, 0, 16,
        0, 0,   0, 14,  0,    0,    0,    17,   0,    0,    0,    18,   0, 0, 0,
    };
    EXPECT_EQ(encode(s), expected);

    TempFolder dir;
    const fs::path file = dir.path() / "config.dat";
    // The reader gets the literal bytes and not the writer's output, so a mistake made the same
    // way in both directions would still be found.
    writeFile(file, expected);
    Settings loaded;
    ASSERT_TRUE(loadSettings(loaded, file).ok);
    EXPECT_EQ(loaded, s);
}

// Up to 254 the length is one byte. From 255 on, FF is followed by two bytes, low byte first, so
// 300 (0x012C) gives FF 2C 01. That form stops at 65533, because 65534 would give FF FE FF, the
// mark of a wide string. From there on, FF FF FF is followed by four bytes, so 100000 (0x000186A0)
// ends in A0 86 01 00.
TEST(SettingsArchive, LengthPrefixFormsAtTheirBoundaries) {
    const struct {
        std::size_t length;
        Bytes prefix;
    } cases[] = {
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {300, {0xFF, 0x2C, 0x01}},
        {65533, {0xFF, 0xFD, 0xFF}},
        {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {100000, {0xFF, 0xFF, 0xFF, 0xA0, 0x86, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        TempFolder dir;
        const fs::path file = dir.path() / "config.dat";
        Settings settings;
        settings.inputPath.assign(c.length, 'x');
        ASSERT_TRUE(saveSettings(settings, file).ok);

        const Bytes written = readFile(file);
        // The round brackets matter: they ask for c.length copies of 'x', where braces would make
        // a list of two bytes.
        const Bytes expected = c.prefix + Bytes(c.length, 'x') + itemsAfterFirst(Settings{});
        EXPECT_EQ(written, expected);

        Settings loaded;
        ASSERT_TRUE(loadSettings(loaded, file).ok);
        EXPECT_EQ(loaded, settings);
    }
}

// Item 1 stored in each form the reader accepts, followed by the other 17
// items of storedRecord(). `expected` is the value read, or nothing when the
// data must be treated as ending there (all fields keep their defaults).
struct ReadCase {
    const char* name;
    Bytes item;
    // An empty string here would mean that the item was read and held no text, which is a
    // different result from having no value.
    std::optional<std::string> expected;
};

// Keeps failure messages to the case's name; the default output would list the raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsReadForms : public testing::TestWithParam<ReadCase> {};

// The item under test sits in front of 17 intact ones. They come out right only if the reader
// consumed exactly the bytes of the first item, whatever its form.
TEST_P(SettingsReadForms, ReadsItemAndWritesItBackNarrow) {
    const ReadCase& c = GetParam();
    const Bytes rest = itemsAfterFirst(storedRecord());
    TempFolder dir;
    const fs::path file = dir.path() / "config.dat";
    writeFile(file, c.item + rest);

    Settings loaded;
    // Reset directly before the load, so that the allocations made while preparing the file do not
    // count.
    largestAllocation = 0;
    const SettingsResult result = loadSettings(loaded, file);
    // Two of the damaged cases claim a length of 0x7FFFFFF0. A reader that reserved memory before
    // comparing the length with the data at hand would exceed this limit by far.
    EXPECT_LT(largestAllocation.load(), 1u << 20);
    ASSERT_TRUE(result.ok) << result.errorText;

    // Data that ends in item 1 leaves nothing for the later items either, so the intact bytes
    // behind it must not be read as if they were in step. The load still counts as successful.
    if (!c.expected) {
        EXPECT_EQ(loaded, Settings{});
        return;
    }
    Settings expected = storedRecord();
    expected.inputPath = *c.expected;
    EXPECT_EQ(loaded, expected);

    // Whatever form was read, the save uses the narrow one: a wide "a" comes back as the bytes 01
    // 61.
    ASSERT_TRUE(saveSettings(loaded, file).ok);
    // The expected prefix below is a single byte, which holds only for lengths under 255.
    ASSERT_LT(c.expected->size(), 255u);
    EXPECT_EQ(readFile(file),
              Bytes{static_cast<unsigned char>(c.expected->size())} + bytesOf(*c.expected) + rest);
}

// FF FE FF opens a wide string of UTF-16 units, low byte first, and its length counts units, not
// bytes. The pair 3D D8 00 DE is therefore length 2 and becomes one four-byte UTF-8 character,
// while half a pair becomes "?". A zero ends the text, but the remaining units are still consumed.
// The eight-byte length 0x80000000 is one above the largest accepted value, and 0x7FFFFFF0 is
// within range but longer than the file.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsReadForms,
    testing::Values(
        ReadCase{"Byte", {0x03, 'a', 'b', 'c'}, "abc"},
        ReadCase{"Short", {0xFF, 0x03, 0x00, 'a', 'b', 'c'}, "abc"},
        ReadCase{"Long", {0xFF, 0xFF, 0xFF, 0x03, 0, 0, 0, 'a', 'b', 'c'}, "abc"},
        ReadCase{"LongLong",
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'},
                 "abc"},
        ReadCase{"WideByte",
                 {0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 0xE9, 0, 'b', 0},
                 "a\xC3\xA9"
                 "b"},
        ReadCase{"WideShortOutsideBmp",
                 {0xFF, 0xFE, 0xFF, 0xFF, 0x02, 0x00, 0x3D, 0xD8, 0x00, 0xDE},
                 "\xF0\x9F\x98\x80"},
        ReadCase{"WideLong",
                 {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xAC, 0x20},
                 "\xE2\x82\xAC"},
        ReadCase{
            "WideLoneSurrogates", {0xFF, 0xFE, 0xFF, 0x03, 0x00, 0xD8, 'x', 0, 0x00, 0xDC}, "?x?"},
        ReadCase{"NarrowZeroInside", {0x05, 'a', 'b', 0, 'c', 'd'}, "ab"},
        ReadCase{"WideZeroInside", {0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 0, 0, 'b', 0}, "a"},
        ReadCase{"LongLongOver0x7FFFFFFF",
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0, 'a', 'b'},
                 std::nullopt},
        ReadCase{
            "LengthPastEndOfFile", {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x7F, 'a'}, std::nullopt},
        ReadCase{"WideLengthPastEndOfFile",
                 {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x7F, 'a', 0},
                 std::nullopt}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(SettingsFile, CutFileKeepsDefaultsFromTheCutOn) {
    Settings stored = storedRecord();
    // A length of 300 needs a three-byte prefix, so the file can also be cut within a prefix.
    stored.inputPath.assign(300, 'i');
    const Bytes full = encode(stored);
    // Item ends: 1 at 303, 2 at 308, 3..8 at 312..332, 9 at 341, 18 at 382.
    ASSERT_EQ(full.size(), 382u);
    // An item counts only when all of its bytes are there. At 310 two of the four bytes of item 3
    // are present, and the field keeps its default instead of taking half a number.
    const struct {
        std::size_t cut;
        int itemsRead;
    } cases[] = {
        {0, 0},     // empty file
        {2, 0},     // inside the length prefix of item 1
        {200, 0},   // inside the bytes of item 1
        {310, 2},   // inside item 3
        {332, 8},   // after item 8
        {333, 8},   // after the length prefix of item 9
        {337, 8},   // inside the bytes of item 9
        {381, 17},  // inside item 18
        {382, 18},  // whole file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        TempFolder dir;
        const fs::path file = dir.path() / "config.dat";
        writeFile(file, Bytes(full.begin(), full.begin() + c.cut));
        Settings loaded;
        const SettingsResult result = loadSettings(loaded, file);
        // A short file is accepted silently, so the caller gets no hint that some fields hold
        // defaults.
        EXPECT_TRUE(result.ok) << result.errorText;
        EXPECT_EQ(loaded, firstItems(stored, c.itemsRead));
    }
}

TEST(SettingsFile, BytesAfterLastItemAreIgnoredAndDroppedOnSave) {
    TempFolder dir;
    const fs::path file = dir.path() / "config.dat";
    const Bytes stored = encode(storedRecord());
    // The extra bytes begin like a long length prefix, so a reader that went on after item 18
    // would run into a bad length.
    writeFile(file, stored + bytesOf("\xFF\xFF\xFFtrailing garbage"));

    Settings loaded;
    ASSERT_TRUE(loadSettings(loaded, file).ok);
    EXPECT_EQ(loaded, storedRecord());
    ASSERT_TRUE(saveSettings(loaded, file).ok);
    // The save writes the 18 known items and nothing else, so the extra bytes are gone after one
    // round.
    EXPECT_EQ(readFile(file), stored);
}

// Any value but 0 turns logging on, even -1, while the verbose flag counts only when it is exactly
// 1. The result is either 0 or 9, with nothing in between.
TEST(SettingsRecord, LogLevelNeedsLoggingAndVerboseExactlyOne) {
    const struct {
        std::int32_t logging, verbose;
        int level;
    } cases[] = {
        {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 9}, {1, 2, 0}, {5, 1, 9}, {-1, 1, 9}, {1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.logging << "/" << c.verbose);
        Settings settings;
        settings.loggingEnabled = c.logging;
        settings.verboseLogging = c.verbose;
        EXPECT_EQ(logLevelFor(settings), c.level);

        // The same after a trip through the file, damaged values included.
        TempFolder dir;
        const fs::path file = dir.path() / "config.dat";
        ASSERT_TRUE(saveSettings(settings, file).ok);
        Settings loaded;
        ASSERT_TRUE(loadSettings(loaded, file).ok);
        // Odd values such as 2 or -1 are stored as they are and not turned into 0 or 1; only
        // logLevelFor() interprets them.
        EXPECT_EQ(loaded.verboseLogging, c.verbose);
        EXPECT_EQ(logLevelFor(loaded), c.level);
    }
}

Settings withStrings(std::string value) {
    Settings s;
    s.inputPath = s.outputPath = s.newPatientName = s.newPatientId = s.physiciansName =
        s.institutionName = value;
    return s;
}

// Six flags get `a` and the other six get `b`. Among the first six in the file the two alternate,
// so a shift by one item shows up.
Settings withFlags(std::int32_t a, std::int32_t b) {
    Settings s;
    s.overwriteExisting = s.singleFile = s.loggingEnabled = s.anonymizeAccessionNumber =
        s.anonymizePhysicians = s.changeBirthDate = a;
    s.writeInputToOutput = s.incrementPatientId = s.verboseLogging = s.anonymizeComments =
        s.anonymizeInstitution = s.setAllDatesToCurrent = b;
    return s;
}

TEST(SettingsFile, SaveThenLoadGivesTheSameRecord) {
    Settings longStrings;
    // Each string has its own letter, so that two long fields exchanged with each other would be
    // noticed.
    longStrings.inputPath.assign(100000, 'a');
    longStrings.outputPath.assign(100000, 'b');
    longStrings.newPatientName.assign(100000, 'c');
    longStrings.newPatientId.assign(100000, 'd');
    longStrings.physiciansName.assign(100000, 'e');
    longStrings.institutionName.assign(100000, 'f');
    Settings flipped;
    for (auto* flag :
         {&flipped.overwriteExisting, &flipped.writeInputToOutput, &flipped.singleFile,
          &flipped.incrementPatientId, &flipped.loggingEnabled, &flipped.verboseLogging,
          &flipped.anonymizeAccessionNumber, &flipped.anonymizeComments,
          &flipped.anonymizePhysicians, &flipped.anonymizeInstitution, &flipped.changeBirthDate,
          &flipped.setAllDatesToCurrent}) {
        *flag = 1 - *flag;
    }
    const struct {
        const char* name;
        Settings record;
    } cases[] = {
        {"defaults", Settings{}},
        {"empty strings", withStrings("")},
        {"100000-character strings", longStrings},
        {"non-ASCII strings", withStrings("/data/M\xC3\xBCller^J\xC3\xBCrgen \xE2\x82\xAC")},
        {"all flags flipped", flipped},
        {"odd values", withFlags(-1, 0x12345678)},
        {"extreme values", withFlags(INT32_MIN, INT32_MAX)},
        {"every field changed", storedRecord()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const fs::path file = dir.path() / "config.dat";
        // An existing file makes each save a replacement, which must leave nothing of the old
        // content.
        writeFile(file, bytesOf("an older config.dat"));
        ASSERT_TRUE(saveSettings(c.record, file).ok);
        EXPECT_EQ(snapshot(dir.path()).size(), 1u) << "a temporary file was left behind";

        Settings loaded;
        ASSERT_TRUE(loadSettings(loaded, file).ok);
        EXPECT_EQ(loaded, c.record);
    }
}

// The save has to go through the link to the real file. Putting a new file in the link's place
// would leave real.dat with the old text and config.dat as a regular file.
TEST(SettingsFile, SaveKeepsLinkAndModeOfTheOldFile) {
    TempFolder dir;
    const fs::path real = dir.path() / "real.dat";
    const fs::path link = dir.path() / "config.dat";
    writeFile(real, bytesOf("old"));
    // Read and write for the owner only is narrower than what a new file usually gets, so a
    // replacement that did not take over the mode would be noticed.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(real, link);

    ASSERT_TRUE(saveSettings(storedRecord(), link).ok);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), encode(storedRecord()));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Saves that fail at different steps. Each must return the file's error text
// and leave the folder exactly as it was: old file intact, no temporary file.
struct SaveFailure {
    const char* name;
    // A plain function pointer, so the lambdas used in the table cannot capture anything and get
    // the folder as their argument.
    fs::path (*prepare)(const fs::path& dir);  // makes the folder, returns the target
    SettingsWriter writer;                     // empty: the normal writer
    std::errc error;
};

// Without this, a failure would print the function pointers and the writer as raw bytes.
void PrintTo(const SaveFailure& c, std::ostream* os) { *os << c.name; }

class SettingsSaveFailure : public testing::TestWithParam<SaveFailure> {};

// The old file holds storedRecord() while the tests save defaults, so even a partly completed save
// changes the bytes.
fs::path oldConfig(const fs::path& dir) {
    writeFile(dir / "config.dat", encode(storedRecord()));
    return dir / "config.dat";
}

SettingsWriter failingAfter(std::size_t count, std::errc error) {
    // The values are captured by copy because the writer is called long after this function has
    // returned.
    return [count, error](std::FILE* file, std::string_view bytes) {
        // With a count of 10 some data has already reached the file when the error comes, as on a
        // disk that fills up; with 0 nothing has. The error is returned even if everything fitted.
        std::fwrite(bytes.data(), 1, std::min(count, bytes.size()), file);
        return std::make_error_code(error);
    };
}

TEST_P(SettingsSaveFailure, ReturnsErrorTextAndChangesNothing) {
    const SaveFailure& c = GetParam();
    TempFolder dir;
    const fs::path target = c.prepare(dir.path());
    // Taken after prepare(), so that the folder's own setup is part of the state that has to
    // survive.
    const auto before = snapshot(dir.path());

    // An empty writer cannot be passed on as it stands; leaving the argument out selects the
    // normal one.
    const SettingsResult result =
        c.writer ? saveSettings(Settings{}, target, c.writer) : saveSettings(Settings{}, target);
    EXPECT_FALSE(result.ok);
    // This checks that the right error and the path the caller gave reach the text. The wording
    // itself is checked in TextsNameTheFile.
    EXPECT_EQ(result.errorText, fileErrorText(std::make_error_code(c.error), target));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The first two cases inject their error through the writer, and the other two provoke a real one
// from the file system. The folder named config.dat contains a file, so a save that cleared the
// target out of its way would be caught by the snapshot.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsSaveFailure,
    testing::Values(SaveFailure{"DiskFullWhileWriting", oldConfig,
                                failingAfter(10, std::errc::no_space_on_device),
                                std::errc::no_space_on_device},
                    SaveFailure{"AccessDenied", oldConfig,
                                failingAfter(0, std::errc::permission_denied),
                                std::errc::permission_denied},
                    SaveFailure{"FolderIsAFile",
                                [](const fs::path& dir) {
                                    writeFile(dir / "plain", bytesOf("not a folder"));
                                    return dir / "plain" / "config.dat";
                                },
                                nullptr, std::errc::not_a_directory},
                    SaveFailure{"ConfigIsAFolder",
                                [](const fs::path& dir) {
                                    fs::create_directory(dir / "config.dat");
                                    writeFile(dir / "config.dat" / "inside", bytesOf("kept"));
                                    return dir / "config.dat";
                                },
                                nullptr, std::errc::is_a_directory}),
    [](const testing::TestParamInfo<SaveFailure>& info) { return info.param.name; });

TEST(SettingsFile, SaveIntoReadOnlyFolderReturnsTextAndKeepsTheOldFile) {
    TempFolder dir;
    const fs::path file = oldConfig(dir.path());
    const auto before = snapshot(dir.path());
    // Without write permission on the folder no new file can be made in it, although the old file
    // could still be opened for reading.
    fs::permissions(dir.path(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Worked out before the call, so that the function below only has to compare.
    const std::string expected =
        fileErrorText(std::make_error_code(std::errc::permission_denied), file);
    // Permission bits do not hold back root, so the save has to run without those rights. Both
    // conditions are folded into one bool, which is the value handed back for the check.
    EXPECT_TRUE(testing_support::runUnprivileged([&] {
        const SettingsResult result = saveSettings(Settings{}, file);
        return !result.ok && result.errorText == expected;
    }));
    // Restores the owner's right before the folder is examined, so the rest of the test works
    // under normal conditions.
    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(SettingsFile, TextsNameTheFile) {
    // Two different error codes share the text about denied access. Codes without a text of their
    // own use the system's message, which the expected value takes from the library because its
    // wording depends on the platform.
    const struct {
        std::errc error;
        std::string text;
    } cases[] = {
        {std::errc::permission_denied, "Access to config.dat was denied."},
        {std::errc::operation_not_permitted, "Access to config.dat was denied."},
        {std::errc::no_space_on_device, "Disk full while accessing config.dat."},
        {std::errc::is_a_directory, std::make_error_code(std::errc::is_a_directory).message() +
                                        " while accessing config.dat."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileErrorText(std::make_error_code(c.error), "config.dat"), c.text);
    }
}

TEST(SettingsFile, LoadFailureReturnsTextAndKeepsRecord) {
    TempFolder dir;
    const fs::path file = dir.path() / "config.dat";
    // A folder at the file's path cannot be read as settings, and unlike a missing file this is
    // reported as a failure.
    fs::create_directory(file);
    // The record starts with values that all differ from the defaults, so a load that reset it
    // before failing would be noticed.
    Settings settings = storedRecord();
    const SettingsResult result = loadSettings(settings, file);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.errorText,
              fileErrorText(std::make_error_code(std::errc::is_a_directory), file));
    EXPECT_EQ(settings, storedRecord());
}

}  // namespace
