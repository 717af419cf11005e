// Runs with region rules and with every word blanked: the rule that the
// source's header meets blanks its rectangles in every frame, the others'
// files keep their pixels; an ultrasound keeps its regions; a file saying
// Burned In Annotation YES is written, marked NO, once treated and checked,
// and refused otherwise; a rule file that cannot be read stops the run.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <filesystem>
#include <string>
#include <vector>

#include "FontApplication.h"
#include "JobTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs the job with pixel rules over small two-frame images and judges each output against its own
// input, pixel by pixel. frameWith draws one frame, writeUltrasound repeats it and adds the header
// values that the rules test, and RulesRun stores the rule text and asks for a mapping file. After
// the run, outputOf looks up in that mapping which output belongs to which input, so several files
// can go through one run. The order is therefore fixed: build the RulesRun, write the inputs, run,
// then look up the outputs.
constexpr int Columns = 160;
// The rule texts below spell the frame's size out as numbers, such as a rectangle 160 wide, so a
// change of these constants has to be carried into them.
constexpr int Rows = 120;
constexpr int Frames = 2;

// The y is the top of the text, not its baseline; frameWith converts it.
struct Text {
    std::string text;
    int x, y;
};

// An 8-bit ultrasound-like image: a grey sector of speckle-free gradient
// inside, black around, white text drawn where the device burns it.
std::vector<Uint8> frameWith(const std::vector<Text>& texts) {
    ensureFontApplication();
    QImage image(Columns, Rows, QImage::Format_Grayscale8);
    // Rows 0 to 23 stay black for the text and the rows below run from 60 to 149: at (10,50) the
    // value is 60 + 60 = 120. No background pixel comes near 200, so the tests can take a brighter
    // pixel for ink.
    for (int y = 0; y < Rows; ++y)
        for (int x = 0; x < Columns; ++x)
            image.scanLine(y)[x] = static_cast<uchar>(y >= 24 ? 60 + (x + y) % 90 : 0);
    {
        // The block ends the painter before the pixels are copied out below.
        QPainter painter(&image);
        QFont font("DejaVu Sans");
        font.setPixelSize(12);
        painter.setFont(font);
        painter.setPen(Qt::white);
        // Drawing at a point sets the baseline there, so the font's ascent is added to bring the
        // top of the text to t.y.
        for (const Text& t : texts)
            painter.drawText(QPoint(t.x, t.y + painter.fontMetrics().ascent()),
                             QString::fromStdString(t.text));
    }
    std::vector<Uint8> values;
    // Copies row by row because QImage pads its rows to multiples of four bytes; a width that is
    // no such multiple would otherwise bring padding into the pixels.
    for (int y = 0; y < Rows; ++y)
        values.insert(values.end(), image.constScanLine(y), image.constScanLine(y) + Columns);
    return values;
}

// What a rule or the job can tell a file by. The strings are not copied, so they must outlive the
// struct; the tests pass literals.
struct Device {
    const char* manufacturer;
    const char* model;
    bool burnedIn;
    bool regions;  // a Sequence of Ultrasound Regions with one region
};

// The study and series are the same for each file, so files of one run need different `instance`
// values to stay separate images.
void writeUltrasound(const fs::path& file, const Device& device, const std::vector<Uint8>& frame,
                     const char* instance) {
    DcmFileFormat fileFormat;
    DcmDataset& d = *fileFormat.getDataset();
    d.putAndInsertString(DCM_SOPClassUID, UID_UltrasoundMultiframeImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, instance);
    d.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.8.2");
    d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.8.3");
    d.putAndInsertString(DCM_PatientName, "MORGAN^ELLEN");
    d.putAndInsertString(DCM_PatientID, "481516234");
    d.putAndInsertString(DCM_Modality, "US");
    d.putAndInsertString(DCM_Manufacturer, device.manufacturer);
    d.putAndInsertString(DCM_ManufacturerModelName, device.model);
    // Without the flag the attribute is left out altogether, which is not the same as writing NO.
    if (device.burnedIn) d.putAndInsertString(DCM_BurnedInAnnotation, "YES");
    if (device.regions) {
        // The call creates the sequence and its first item where they are missing. The item
        // belongs to the dataset, so nothing is freed here.
        DcmItem* region = nullptr;
        d.findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region, 0);
        // Both corners belong to the region: columns 20 to 139 and rows 30 to 109, 120 by 80
        // pixels. The test of kept regions repeats these numbers.
        region->putAndInsertUint32(DCM_RegionLocationMinX0, 20);
        region->putAndInsertUint32(DCM_RegionLocationMinY0, 30);
        region->putAndInsertUint32(DCM_RegionLocationMaxX1, 139);
        region->putAndInsertUint32(DCM_RegionLocationMaxY1, 109);
    }
    d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d.putAndInsertString(DCM_NumberOfFrames, std::to_string(Frames).c_str());
    d.putAndInsertUint16(DCM_Rows, Rows);
    d.putAndInsertUint16(DCM_Columns, Columns);
    d.putAndInsertUint16(DCM_BitsAllocated, 8);
    d.putAndInsertUint16(DCM_BitsStored, 8);
    d.putAndInsertUint16(DCM_HighBit, 7);
    d.putAndInsertUint16(DCM_PixelRepresentation, 0);
    std::vector<Uint8> frames;
    // The frames are copies of one picture, so a rule applied to the first frame alone shows up as
    // a difference in the second.
    for (int f = 0; f < Frames; ++f) frames.insert(frames.end(), frame.begin(), frame.end());
    d.putAndInsertUint8Array(DCM_PixelData, frames.data(),
                             static_cast<unsigned long>(frames.size()));
    // A failed assertion returns from this helper only. The callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_TRUE(fileFormat.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
}

// Reads the stored bytes without decoding, which is enough for uncompressed files. A file that is
// missing or cannot be read gives an empty vector, so compare sizes before indexing.
std::vector<Uint8> pixelsOf(const fs::path& file) {
    DcmFileFormat f;
    if (f.loadFile(file.c_str()).bad()) return {};
    const Uint8* v = nullptr;
    unsigned long n = 0;
    if (f.getDataset()->findAndGetUint8Array(DCM_PixelData, v, &n).bad()) return {};
    return std::vector<Uint8>(v, v + n);
}

// An unreadable file and an absent attribute both give an empty string.
std::string valueOf(const fs::path& file, const DcmTagKey& tag) {
    DcmFileFormat f;
    OFString value;
    if (f.loadFile(file.c_str()).good()) f.getDataset()->findAndGetOFStringArray(tag, value);
    return value.c_str();
}

// The answer is false for a file that cannot be loaded too, so a test expecting false has to show
// by other means that the file exists, for example by comparing its pixels.
bool hasCleanPixelCode(const fs::path& file) {
    DcmFileFormat f;
    if (f.loadFile(file.c_str()).bad()) return false;
    DcmItem* code = nullptr;
    for (int i = 0; f.getDataset()
                        ->findAndGetSequenceItem(DCM_DeidentificationMethodCodeSequence, code, i)
                        .good();
         ++i) {
        OFString value;
        code->findAndGetOFString(DCM_CodeValue, value);
        if (value == "113101") return true;
    }
    return false;
}

struct RulesRun : ProfileFolderRun {
    explicit RulesRun(const std::string& rules, const std::string& ruleName = "rules.txt") {
        // Set for each run because outputOf finds its files through this mapping.
        parameters.mappingFile = (dir / "map.csv").string();
        // Empty rules leave the parameter as it was, which gives a run without any rule file. The
        // file lies beside the input folder, not in it, so it is not taken for an input.
        if (!rules.empty()) {
            writeBytes(dir / ruleName, rules);
            parameters.pixelRules = (dir / ruleName).string();
        }
    }
    // The output written for the input named `name`, from the mapping.
    fs::path outputOf(const std::string& name) const {
        const std::string map = readBytes(dir / "map.csv");
        // Goes through the rows one at a time; a last row without a line break is still read,
        // because substr stops at the end of the text.
        for (std::size_t start = 0; start < map.size();) {
            const std::size_t end = map.find('\n', start);
            const std::string row = map.substr(start, end - start);
            start = end == std::string::npos ? map.size() : end + 1;
            // Splits from the right, as the last two columns are the input's path and the
            // output's. For "a,b,/in/us.dcm,/out/1.dcm" the last comma gives /out/1.dcm and the
            // one before it /in/us.dcm, whose file name is compared. Commas in earlier columns do
            // no harm, but one inside a path would shift the split.
            const std::size_t last = row.rfind(',');
            if (last == std::string::npos) continue;
            const std::size_t before = row.rfind(',', last - 1);
            if (fs::path(row.substr(before + 1, last - before - 1)).filename() == name)
                return row.substr(last + 1);
        }
        // No matching row gives an empty path, for which pixelsOf returns an empty vector.
        return {};
    }
    std::vector<std::string> texts(int code) const { return textsOf(code); }
};

// Which pixels of the two frames differ, as the box around them (per frame).
struct Changed {
    int count = 0;
    // The box starts inside out, so the first changed pixel sets all four sides. Without changes
    // x1 and y1 stay at -1 and would pass an upper limit, so look at `count` first.
    int x0 = Columns, y0 = Rows, x1 = -1, y1 = -1;
};
// Both vectors must hold the frame asked for; sizes are not checked here.
Changed changedIn(const std::vector<Uint8>& before, const std::vector<Uint8>& after, int frame) {
    Changed c;
    for (int y = 0; y < Rows; ++y)
        for (int x = 0; x < Columns; ++x) {
            // Skips the earlier frames, then whole rows: frame 1 at (4,4) is 19200 + 640 + 4 =
            // 19844.
            const std::size_t i =
                static_cast<std::size_t>(frame) * Columns * Rows + y * Columns + x;
            if (before[i] == after[i]) continue;
            ++c.count;
            c.x0 = std::min(c.x0, x), c.y0 = std::min(c.y0, y);
            c.x1 = std::max(c.x1, x), c.y1 = std::max(c.y1, y);
        }
    return c;
}

}  // namespace

// A CTP script and a deid recipe, each with a rule for one device among
// several: only that device's file has its rectangle blanked, in both
// frames; the others keep every pixel.
TEST(PixelRules, TheRuleForADevicePicksItsFilesAndBlanksItsRectangleInEveryFrame) {
    // The rectangle starts at the origin, so 160 and 20 mean the same area whether they are read
    // as a size or as the far corner: the full width of rows 0 to 19. That lets both formats share
    // one expected result.
    const std::string ctp =
        "# the header of the Acme scanner\n"
        "{ Manufacturer.containsIgnoreCase(\"acme\") * ManufacturerModelName.equals(\"Sono 5\") }\n"
        "  (0,0,160,20)\n"
        "{ [0008,0070].equals(\"Other\") } (0,0,10,10)\n";
    const std::string deid =
        "FORMAT dicom\n\n%filter graylist\n\n"
        "LABEL Acme Sono 5\n"
        "  contains Manufacturer Acme\n"
        "  + equals ManufacturerModelName Sono 5\n"
        "  coordinates 0,0,160,20\n\n"
        "LABEL Other\n"
        "  equals Manufacturer Other\n"
        "  coordinates 0,0,10,10\n";
    // Without the profile too: rules need no identity check.
    struct Case {
        // A reference, bound to the two strings above, which outlive the loop.
        const std::string& rules;
        int profile;
    };
    for (const Case c : {Case{ctp, 1}, Case{deid, 1}, Case{ctp, 0}}) {
        const std::string& rules = c.rules;
        SCOPED_TRACE(rules.substr(0, 20) + (c.profile ? " with the profile" : " without"));
        RulesRun run(rules);
        run.parameters.basicProfile = c.profile;
        const std::vector<Uint8> frame = frameWith({{"ACME SONO 5  12MHz", 4, 4}});
        // The first device meets both conditions of the rule, the second misses the model and the
        // third the manufacturer, so a rule that joined them with "or" would blank too much.
        // "ACME" against "acme" and "Acme" also shows that letter case does not count here.
        const Device devices[] = {{"ACME Medical", "Sono 5", false, false},
                                  {"ACME Medical", "Sono 7", false, false},
                                  {"Zeta", "Sono 5", false, false}};
        const char* names[] = {"acme5.dcm", "acme7.dcm", "zeta.dcm"};
        const char* instances[] = {"1.2.826.0.1.3680043.2.1125.8.11",
                                   "1.2.826.0.1.3680043.2.1125.8.12",
                                   "1.2.826.0.1.3680043.2.1125.8.13"};
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(
                writeUltrasound(run.dir / "in" / names[i], devices[i], frame, instances[i]));
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 3u)
            << ::testing::PrintToString(run.texts(ReportError));
        // One source serves for all three files, since they were written from the same frame.
        const std::vector<Uint8> source = pixelsOf(run.dir / "in" / "acme5.dcm");
        const std::vector<Uint8> blanked = pixelsOf(run.outputOf("acme5.dcm"));
        ASSERT_EQ(blanked.size(), source.size());
        for (int f = 0; f < Frames; ++f) {
            const Changed c = changedIn(source, blanked, f);
            EXPECT_GT(c.count, 0) << "frame " << f + 1;
            EXPECT_GE(c.x0, 0);
            // Row 19 is the last of the rectangle. The band was black before, so the changed
            // pixels are those of the text.
            EXPECT_LE(c.y1, 19) << "frame " << f + 1;
        }
        // These are the first 3200 bytes, rows 0 to 19 of the first frame.
        for (int i = 0; i < 20 * Columns; ++i) EXPECT_EQ(blanked[i], 0) << i;
        EXPECT_EQ(pixelsOf(run.outputOf("acme7.dcm")), source);
        EXPECT_EQ(pixelsOf(run.outputOf("zeta.dcm")), source);
        // The method code needs both the profile and blanked pixels: the same file blanked without
        // the profile does not get it, nor does a file that no rule met.
        EXPECT_EQ(hasCleanPixelCode(run.outputOf("acme5.dcm")), c.profile == 1);
        EXPECT_FALSE(hasCleanPixelCode(run.outputOf("acme7.dcm")));
        const std::vector<std::string> infos = run.texts(ReportInfo);
        // Compares the two ends of the message and leaves the rule's name between them open. One
        // match is expected because one file of the three is treated.
        EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                                [](const std::string& t) {
                                    return t.rfind("Pixels blanked by the rule \"", 0) == 0 &&
                                           t.ends_with("\" in every frame.");
                                }),
                  1)
            << ::testing::PrintToString(infos);
    }
}

// keepcoordinates from:SequenceOfUltrasoundRegions: everything outside the
// region is blanked in every frame, the region keeps every pixel; a file
// without regions is not written.
TEST(PixelRules, AnUltrasoundKeepsItsRegionsAndLosesTheRest) {
    RulesRun run(
        "FORMAT dicom\n%filter graylist\nLABEL Ultrasound\n  equals Modality US\n"
        "  keepcoordinates from:SequenceOfUltrasoundRegions\n");
    const std::vector<Uint8> frame = frameWith({{"ACME", 4, 4}});
    ASSERT_NO_FATAL_FAILURE(writeUltrasound(run.dir / "in" / "us.dcm", {"Acme", "S", false, true},
                                            frame, "1.2.826.0.1.3680043.2.1125.8.21"));
    ASSERT_NO_FATAL_FAILURE(writeUltrasound(run.dir / "in" / "none.dcm",
                                            {"Acme", "S", false, false}, frame,
                                            "1.2.826.0.1.3680043.2.1125.8.22"));
    run.run();
    // One file is written and the other refused, so a refusal does not stop the rest of the run.
    ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
        << ::testing::PrintToString(run.texts(ReportError));
    ASSERT_EQ(run.reportsOf(FileFailed).size(), 1u);
    const std::vector<std::string> errors = run.texts(ReportError);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "The rule \"Ultrasound\" keeps the ultrasound regions, but the file has "
                        "none; the file is not written."),
              errors.end())
        << ::testing::PrintToString(errors);
    const std::vector<Uint8> source = pixelsOf(run.dir / "in" / "us.dcm");
    const std::vector<Uint8> kept = pixelsOf(run.outputOf("us.dcm"));
    ASSERT_EQ(kept.size(), source.size());
    int wrong = 0;
    for (int f = 0; f < Frames; ++f)
        for (int y = 0; y < Rows; ++y)
            for (int x = 0; x < Columns; ++x) {
                const std::size_t i =
                    static_cast<std::size_t>(f) * Columns * Rows + y * Columns + x;
                // Pixels outside the region are mostly not black to begin with, so the zero
                // expected there shows real blanking: (10,50) goes from 120 to 0, while (20,30)
                // keeps its 110.
                const bool inside = x >= 20 && x <= 139 && y >= 30 && y <= 109;
                // Counts the mismatches instead of expecting on each pixel, which could print
                // 38400 failures.
                wrong += kept[i] != (inside ? source[i] : 0);
            }
    EXPECT_EQ(wrong, 0);
}

// A file saying Burned In Annotation YES: refused without a rule for its
// device, as the profile does; with one, or with every word blanked, it is
// written, saying NO, with Clean Pixel Data among its methods.
TEST(PixelRules, AFileSayingItCarriesTextIsWrittenOnlyOnceTreated) {
    // Both texts lie in the black band, far enough apart to be examined separately: the name from
    // column 4, the measurement from column 110.
    const std::vector<Uint8> frame = frameWith({{"MORGAN ELLEN", 4, 4}, {"5.0cm", 110, 4}});
    struct Case {
        const char* name;
        std::string rules;
        bool blankAllText;
        bool written;
    };
    // A rule that misses the device counts the same as no rule. The matching rule blanks the full
    // width and takes the measurement with it, so what happens to that text is examined only when
    // words are blanked.
    const Case cases[] = {
        {"no rule", "", false, false},
        {"a rule for another device", "{ Manufacturer.equals(\"Zeta\") } (0,0,160,20)\n", false,
         false},
        {"the device's rule", "{ Manufacturer.equals(\"Acme\") } (0,0,160,20)\n", false, true},
        {"every word blanked", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RulesRun run(c.rules);
        run.parameters.blankAllText = c.blankAllText ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(writeUltrasound(run.dir / "in" / "yes.dcm",
                                                {"Acme", "S", true, false}, frame,
                                                "1.2.826.0.1.3680043.2.1125.8.31"));
        run.run();
        if (!c.written) {
            ASSERT_EQ(run.reportsOf(FileFailed).size(), 1u);
            EXPECT_NE(run.texts(ReportError).back().find("Burned in annotation"), std::string::npos)
                << run.texts(ReportError).back();
            // A refused file has no output to examine.
            continue;
        }
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.texts(ReportError));
        const fs::path out = run.outputOf("yes.dcm");
        EXPECT_EQ(valueOf(out, DCM_BurnedInAnnotation), "NO");
        EXPECT_TRUE(hasCleanPixelCode(out));
        const std::vector<Uint8> source = pixelsOf(run.dir / "in" / "yes.dcm");
        const std::vector<Uint8> after = pixelsOf(out);
        // The name is looked for in rows 4 to 17 and columns 4 to 89, where the background is 0;
        // the limit of 200 lets faint edge pixels pass but no bright stroke.
        ASSERT_EQ(after.size(), source.size());
        // The name is gone from both frames.
        for (int f = 0; f < Frames; ++f)
            for (int y = 4; y < 18; ++y)
                for (int x = 4; x < 90; ++x)
                    EXPECT_LT(after[static_cast<std::size_t>(f) * Columns * Rows + y * Columns + x],
                              200)
                        << "frame " << f + 1 << " at " << x << "," << y;
        if (c.blankAllText) {
            // "5.0cm" is of the keep-list: it stays.
            int kept = 0, inked = 0;
            // Looks at the first frame only, since the index has no frame offset.
            for (int y = 4; y < 18; ++y)
                for (int x = 110; x < Columns; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * Columns + x;
                    inked += source[i] > 200;
                    // An ink pixel counts as kept when its value is exactly the one it had.
                    kept += source[i] > 200 && after[i] == source[i];
                }
            // Without this, a frame in which the text was not drawn would pass the next check with
            // 0 equal to 0.
            EXPECT_GT(inked, 0);
            EXPECT_EQ(kept, inked);
        }
    }
}

// A rule file with a line that is no rule stops the run before any file is
// treated: nothing is written, and the message names the file and its line.
TEST(PixelRules, ARuleFileThatCannotBeReadStopsTheRunBeforeAnythingIsWritten) {
    // The first line is a valid rule for the file's device and the second misspells the
    // attribute's name, so the run must not go on with the rules it could read. The file name
    // holds a space, which the message has to carry unchanged.
    RulesRun run(
        "{ Manufacturer.equals(\"Acme\") } (0,0,160,20)\n{ Manufactrer.equals(\"Zeta\") } "
        "(0,0,10,10)\n",
        "site rules.txt");
    ASSERT_NO_FATAL_FAILURE(writeUltrasound(run.dir / "in" / "us.dcm", {"Acme", "S", false, false},
                                            frameWith({}), "1.2.826.0.1.3680043.2.1125.8.41"));
    run.run();
    const std::vector<std::string> errors = run.texts(ReportError);
    ASSERT_FALSE(errors.empty());
    // Takes the first error, as the rules are read before any file is treated.
    EXPECT_NE(errors.front().find("site rules.txt, line 2"), std::string::npos) << errors.front();
    EXPECT_TRUE(run.reportsOf(FileSucceeded).empty());
    EXPECT_TRUE(filesIn(run.dir / "out").empty());
    // Neither the mapping nor the key file may be left behind by a run that was stopped this
    // early.
    EXPECT_FALSE(fs::exists(run.dir / "map.csv"));
    EXPECT_FALSE(fs::exists(run.dir / "obscurion.key"));
}
