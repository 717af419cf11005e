// Runs with the profile over images whose pixels carry the patient's
// identity drawn into a corner, as scanners and viewers burn it in: the
// identity is blanked with the frame's background and nothing else changes;
// an image without text keeps every byte of its pixels; pixel data the check
// cannot read fails the file; the check is off with the profile's option.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "FontApplication.h"
#include "JobTestSupport.h"
#include "TextFinder.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Draws known text into synthetic 12-bit images, runs the job over them and compares the written
// pixels with the values they were made from. ctFrame makes the values, writeCt stores them with a
// matching header in the run's input folder, and pixelsOf reads the result back, decoding it where
// needed; RLE is lossless, so the comparison can be exact there too. The input has to be written
// before the run and the output read after it. Report texts are compared as well, so their wording
// is part of what is tested. The last test sets a scripted finder on the job, which lets it count
// the readings.
struct Line {
    std::string text;
    int x;
    int y;  // of the text's top
};

// A 12-bit CT-like frame: noise around 300 over "air" (0) at the edges, and
// the lines drawn at the top of the range (4095).
std::vector<Uint16> ctFrame(int size, const std::vector<Line>& lines, int pixelSize = 14) {
    // Qt needs a running GUI application before it can lay out text with a font.
    ensureFontApplication();
    QImage text(size, size, QImage::Format_Grayscale8);
    // A new QImage holds undefined bytes; zero here means "no ink", and the painter raises it to
    // 255 where a stroke covers a pixel fully.
    text.fill(0);
    {
        // The block ends the painter before the image is read below.
        QPainter painter(&text);
        QFont font("DejaVu Sans");
        font.setPixelSize(pixelSize);
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255));
        for (const Line& line : lines) {
            // AlignTop puts the text's top at line.y, where drawing at a point would put its
            // baseline. The rectangle reaches the right edge, so a line is cut there and not
            // wrapped.
            painter.drawText(QRect(line.x, line.y, size - line.x, pixelSize * 2),
                             Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(line.text));
        }
    }
    // The fixed seed gives the same noise on each call, and ink draws no random numbers. Two
    // frames of one size therefore differ only where their text is, which the cine test relies on.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(300, 40);
    std::vector<Uint16> values(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x - size / 2.0;
            const double dy = y - size / 2.0;
            // The body is a disc of radius 0.35 * size around the centre: 179.2 pixels for a size
            // of 512. The point (200,80) is about 185 from the centre, so the identity's corner
            // lies wholly in the air, where the background is 0.
            const bool body = dx * dx + dy * dy < (size * 0.35) * (size * 0.35);
            const double base = body ? std::clamp(noise(random), 0.0, 4095.0) : 0.0;
            const int ink = text.constScanLine(y)[x];
            // Blends from the base towards 4095 by the ink's share and rounds: no ink keeps the
            // base, full ink gives 4095, and ink 128 over air gives 2055.5, stored as 2056. The
            // clamp on the noise keeps the result within 12 bits.
            values[static_cast<std::size_t>(y) * size + x] =
                static_cast<Uint16>(base + (4095.0 - base) * ink / 255.0 + 0.5);
        }
    }
    return values;
}

// `values` must hold size * size * frames values, frame after frame; this is not checked against
// the header. The ASSERT macros need a void function, and a failure leaves this helper, not the
// test calling it.
void writeCt(const fs::path& file, const std::vector<Uint16>& values, int size,
             E_TransferSyntax xfer = EXS_LittleEndianExplicit, int frames = 1) {
    DcmFileFormat fileFormat;
    DcmDataset& d = *fileFormat.getDataset();
    d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    d.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.7.1");
    d.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.7.2");
    d.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.7.3");
    // The tests draw these values in the form a viewer would show: "MORGAN ELLEN" without the
    // caret, and 19680421 as 04/21/1968. Changing one here means changing the drawn lines too.
    d.putAndInsertString(DCM_PatientName, "MORGAN^ELLEN");
    d.putAndInsertString(DCM_PatientID, "481516234");
    d.putAndInsertString(DCM_PatientBirthDate, "19680421");
    d.putAndInsertString(DCM_StudyDate, "20140302");
    d.putAndInsertString(DCM_Modality, "CT");
    d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(size));
    d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(size));
    d.putAndInsertUint16(DCM_BitsAllocated, 16);
    // Twelve bits stored with the high bit at 11 match ctFrame's range of 0 to 4095.
    d.putAndInsertUint16(DCM_BitsStored, 12);
    d.putAndInsertUint16(DCM_HighBit, 11);
    d.putAndInsertUint16(DCM_PixelRepresentation, 0);
    if (frames > 1) d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
    d.putAndInsertUint16Array(DCM_PixelData, values.data(),
                              static_cast<unsigned long>(values.size()));
    // The pixels were inserted uncompressed, so an encapsulated syntax needs them encoded before
    // saving. That works only once an encoder for the syntax is registered, which the caller has
    // to do.
    if (DcmXfer(xfer).isEncapsulated()) {
        ASSERT_TRUE(d.chooseRepresentation(xfer, nullptr).good());
    }
    ASSERT_TRUE(fileFormat.saveFile(file.c_str(), xfer).good());
}

// Gives an empty vector when the file cannot be loaded, decoded or read, so callers compare the
// size before they index into the result.
std::vector<Uint16> pixelsOf(const fs::path& file) {
    DcmFileFormat fileFormat;
    if (fileFormat.loadFile(file.c_str()).bad()) return {};
    // The decoder has to be registered before the representation is changed below; registering it
    // again on later calls does nothing.
    DcmRLEDecoderRegistration::registerCodecs();
    if (fileFormat.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
        return {};
    const Uint16* values = nullptr;
    unsigned long count = 0;
    if (fileFormat.getDataset()->findAndGetUint16Array(DCM_PixelData, values, &count).bad())
        return {};
    // Copies the values, because the pointer refers to memory of the dataset, which ends with this
    // function.
    return std::vector<Uint16>(values, values + count);
}

// A run with the profile over the one file in `in`.
struct PixelRun : ProfileFolderRun {
    // Takes the first entry of the folder, which suits runs with one input file since directory
    // order is unspecified. An empty path means that nothing was written.
    fs::path output() const {
        for (const auto& entry : fs::directory_iterator(dir / "out")) return entry.path();
        return {};
    }
    std::vector<std::string> texts(int code) const {
        std::vector<std::string> result;
        for (const JobReport& r : reportsOf(code)) result.push_back(r.text);
        return result;
    }
};

constexpr int Size = 512;

}  // namespace

TEST(PixelCheck, TheIdentityDrawnIntoACornerIsBlankedAndNothingElse) {
    // Native, and RLE, which is decoded, blanked and encoded again.
    DcmRLEEncoderRegistration::registerCodecs();
    for (const E_TransferSyntax xfer : {EXS_LittleEndianExplicit, EXS_RLELossless}) {
        SCOPED_TRACE(DcmXfer(xfer).getXferName());
        const std::vector<Line> identity = {
            {"MORGAN ELLEN", 8, 8}, {"481516234", 8, 28}, {"04/21/1968", 8, 48}};
        const std::vector<Line> other = {{"PORTABLE", 380, 480}};
        std::vector<Line> all = identity;
        all.insert(all.end(), other.begin(), other.end());
        PixelRun run;
        const std::vector<Uint16> input = ctFrame(Size, all);
        writeCt(run.dir / "in" / "ct.dcm", input, Size, xfer);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
            << ::testing::PrintToString(run.texts(ReportError));
        EXPECT_EQ(readTransferSyntax(run.output()), xfer);
        const std::vector<std::string> infos = run.texts(ReportInfo);
        // rfind with position 0 can match at the start only, so this tests for a prefix; the
        // number of words after it is left open.
        const auto blanked = std::find_if(infos.begin(), infos.end(), [](const std::string& t) {
            return t.rfind("Identifying text blanked in the pixels (frame 1: ", 0) == 0;
        });
        ASSERT_NE(blanked, infos.end());

        const std::vector<Uint16> output = pixelsOf(run.output());
        ASSERT_EQ(output.size(), input.size());
        // The identity's corner is background where the text was; the rest of the
        // frame, "PORTABLE" among it, is as it was.
        int changed = 0;
        for (int y = 0; y < Size; ++y) {
            for (int x = 0; x < Size; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * Size + x;
                if (output[i] == input[i]) continue;
                ++changed;
                // The corner is air, so the background to blank with is 0 there.
                EXPECT_EQ(output[i], 0) << x << "," << y;
                EXPECT_TRUE(x < 200 && y < 80) << "changed outside the identity: " << x << "," << y;
            }
        }
        EXPECT_GT(changed, 0);
        // At most a twentieth of the frame may change, 13107 of 262144 pixels, so blanking far
        // more than the words fails even inside the allowed corner.
        EXPECT_LT(changed, Size * Size / 20);
        for (int y = 0; y < 72; ++y) {
            for (int x = 8; x < 100; ++x) {
                // Full ink is 4095. Over air, ink 249 gives 3999 and 250 gives 4015, so this looks
                // for solid strokes left behind, not for faint edges.
                EXPECT_LT(output[static_cast<std::size_t>(y) * Size + x], 4000)
                    << "identity ink left at " << x << "," << y;
            }
        }
        // Clean Pixel Data among the methods.
        DcmFileFormat written;
        ASSERT_TRUE(written.loadFile(run.output().c_str()).good());
        bool clean = false;
        DcmItem* code = nullptr;
        // Walks the items by index until the lookup fails past the last one; the code may stand at
        // any position.
        for (int i = 0;
             written.getDataset()
                 ->findAndGetSequenceItem(DCM_DeidentificationMethodCodeSequence, code, i)
                 .good();
             ++i) {
            OFString value;
            code->findAndGetOFString(DCM_CodeValue, value);
            clean = clean || value == "113101";
        }
        EXPECT_TRUE(clean);
    }
}

TEST(PixelCheck, AnImageWithoutTextOrWithTheCheckOffKeepsEveryPixel) {
    // With the check on there is no text to find; with it off the name is drawn, so a check that
    // ran all the same would have something to blank.
    for (const bool checked : {true, false}) {
        SCOPED_TRACE(checked ? "checked" : "check off");
        PixelRun run;
        run.parameters.pixelCheck = checked ? 1 : 0;
        const std::vector<Uint16> input = ctFrame(
            Size, checked ? std::vector<Line>{} : std::vector<Line>{{"MORGAN ELLEN", 8, 8}});
        writeCt(run.dir / "in" / "ct.dcm", input, Size);
        run.run();
        ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u);
        EXPECT_EQ(pixelsOf(run.output()), input);
        for (const std::string& text : run.texts(ReportInfo))
            EXPECT_EQ(text.find("blanked in the pixels"), std::string::npos) << text;
    }
}

TEST(PixelCheck, PixelDataTheCheckCannotReadFailsTheFileWithItsReason) {
    PixelRun run;
    writeCt(run.dir / "in" / "ct.dcm", ctFrame(64, {}), 64);
    // The same file said to be JPEG 2000, its pixel data one fragment.
    DcmFileFormat fileFormat;
    ASSERT_TRUE(fileFormat.loadFile((run.dir / "in" / "ct.dcm").c_str()).good());
    DcmDataset& d = *fileFormat.getDataset();
    // remove() hands the element over to the caller, so it has to be deleted here.
    delete d.remove(DCM_PixelData);
    auto* pixelData = new DcmPixelData(DCM_PixelData);
    auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    // The first item of a pixel sequence is the offset table, left empty here; the fragments
    // follow it.
    sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
    auto* fragment = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    const Uint8 bytes[8] = {0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0, 0};
    fragment->putUint8Array(bytes, sizeof bytes);
    sequence->insert(fragment);
    // The element takes over the sequence, as the sequence took its items and the dataset takes
    // the element below, so none of them is deleted here. Saving in this same syntax then needs no
    // codec.
    pixelData->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
    d.insert(pixelData);
    ASSERT_TRUE(
        fileFormat.saveFile((run.dir / "in" / "j2k.dcm").c_str(), EXS_JPEG2000LosslessOnly).good());
    // The run treats the whole folder. Left there, this readable file would be written, and the
    // output folder would not be empty.
    fs::remove(run.dir / "in" / "ct.dcm");
    run.run();
    ASSERT_EQ(run.reportsOf(FileFailed).size(), 1u);
    const std::vector<std::string> errors = run.texts(ReportError);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("cannot be checked for text"), std::string::npos) << errors.back();
    EXPECT_TRUE(run.output().empty());
}

// A cine of 100 frames with the identity on two of them: those two frames
// are blanked, named in the report, and every other frame keeps its pixels.
TEST(PixelCheck, EveryFrameOfACineIsReadAndOnlyTheFramesWithIdentityChange) {
    constexpr int Side = 256;
    constexpr int Frames = 100;
    const std::vector<Uint16> plain = ctFrame(Side, {});
    const std::vector<Uint16> named = ctFrame(Side, {{"MORGAN ELLEN", 8, 8}, {"481516234", 8, 28}});
    std::vector<Uint16> cine;
    for (int f = 0; f < Frames; ++f) {
        // The index counts from 0 and the report from 1: 9 and 56 are named there as frames 10 and
        // 57.
        const std::vector<Uint16>& frame = f == 9 || f == 56 ? named : plain;
        cine.insert(cine.end(), frame.begin(), frame.end());
    }
    PixelRun run;
    writeCt(run.dir / "in" / "cine.dcm", cine, Side, EXS_LittleEndianExplicit, Frames);
    run.run();
    ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
        << ::testing::PrintToString(run.texts(ReportError));
    const std::vector<std::string> infos = run.texts(ReportInfo);
    const auto blanked = std::find_if(infos.begin(), infos.end(), [](const std::string& t) {
        return t.rfind("Identifying text blanked in the pixels (", 0) == 0;
    });
    ASSERT_NE(blanked, infos.end());
    EXPECT_NE(blanked->find("(frame 10: "), std::string::npos) << *blanked;
    EXPECT_NE(blanked->find(", frame 57: "), std::string::npos) << *blanked;
    // Each frame listed brings one colon, so two colons mean that no third frame is named.
    EXPECT_EQ(std::count(blanked->begin(), blanked->end(), ':'), 2) << *blanked;

    const std::vector<Uint16> output = pixelsOf(run.output());
    ASSERT_EQ(output.size(), cine.size());
    const std::size_t frameSize = static_cast<std::size_t>(Side) * Side;
    for (int f = 0; f < Frames; ++f) {
        const bool same =
            std::equal(output.begin() + f * frameSize, output.begin() + (f + 1) * frameSize,
                       cine.begin() + f * frameSize);
        // Holds both ways: the two named frames must differ from the input, and the other 98 must
        // equal it.
        EXPECT_EQ(same, f != 9 && f != 56) << "frame " << f + 1;
    }
}

// A finder that reads the patient's name at the top left corner of every
// frame for its first `times` readings, whatever the pixels hold, as text
// that blanking does not reach would be.
class StubbornFinder : public pixels::TextFinder {
  public:
    explicit StubbornFinder(int times) : times_(times) {}
    std::vector<pixels::Word> find(const pixels::GrayFrame&) override {
        // The count goes up on empty readings too, so reads() tells how often the job asked. With
        // times 2 the first and second readings find the name and the third finds nothing.
        if (reads_++ >= times_) return {};
        pixels::Word word;
        // Part of the patient's name that writeCt stores, so the job can recognise it as identity.
        // One word a reading makes the reported total equal to the number of successful readings.
        word.text = "MORGAN";
        word.box = {8, 8, 60, 14};
        word.line = word.box;
        word.lineIndex = 1;
        word.confidence = 96;
        return {word};
    }
    int reads() const { return reads_; }

  private:
    int times_;
    int reads_ = 0;
};

// Identity read again after blanking is blanked again, a few times; read
// still after that, it fails the file, which is not written.
TEST(PixelCheck, TextReadAgainAfterBlankingIsBlankedAgainOrFailsTheFile) {
    struct Case {
        int times;  // readings that find the name
        bool written;
    };
    // Two and three readings end within the repeats the job allows; 1000 stands for text that
    // never goes away.
    for (const Case c : {Case{2, true}, Case{3, true}, Case{1000, false}}) {
        SCOPED_TRACE(c.times);
        PixelRun run;
        writeCt(run.dir / "in" / "ct.dcm", ctFrame(64, {}), 64);
        // The job is built here instead of through run.run(), because the finder has to be set
        // before it starts.
        AnonymizationJob job(run.parameters);
        auto finder = std::make_unique<StubbornFinder>(c.times);
        // Keeps a plain pointer before ownership moves to the job. It is used only while the job
        // is still alive.
        StubbornFinder* seen = finder.get();
        job.setTextFinder(std::move(finder));
        job.run();
        if (c.written) {
            ASSERT_EQ(run.reportsOf(FileSucceeded).size(), 1u)
                << ::testing::PrintToString(run.texts(ReportError));
            // The job reads once more after the last blanking, and that empty reading is what lets
            // the file be written: three readings for times 2.
            EXPECT_EQ(seen->reads(), c.times + 1);
            const std::vector<std::string> infos = run.texts(ReportInfo);
            // The words of all readings are summed for the frame, so two readings of one word are
            // reported as "2 words".
            EXPECT_NE(std::find(infos.begin(), infos.end(),
                                "Identifying text blanked in the pixels (frame 1: " +
                                    std::to_string(c.times) + " words)."),
                      infos.end())
                << ::testing::PrintToString(infos);
            const std::vector<Uint16> output = pixelsOf(run.output());
            ASSERT_EQ(output.size(), 64u * 64u);
            EXPECT_EQ(output[10 * 64 + 10], 0);
        } else {
            ASSERT_EQ(run.reportsOf(FileFailed).size(), 1u);
            const std::vector<std::string> errors = run.texts(ReportError);
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(),
                      "Identifying text in the pixels of frame 1 could not be removed; the file "
                      "is not written.");
            EXPECT_TRUE(run.output().empty());
        }
    }
}
