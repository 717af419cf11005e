// The structure scan against what DCMTK builds of files in every encoding,
// whole or cut, and loading a source through it as loadFile loads it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/oflog/oflog.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform.h"
#include "SourceLoading.h"
#include "StructureScan.h"
#include "TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What DCMTK builds of a file: the deepest nesting of sequences (pixel
// sequences included), and its elements and items (fragments included).
struct Counts {
    int depth = 0;
    std::uint64_t elements = 0;
    std::uint64_t items = 0;
};

Counts countsOf(DcmFileFormat& fileFormat) {
    Counts counts;
    std::vector<std::pair<DcmObject*, int>> pending;
    pending.emplace_back(fileFormat.getMetaInfo(), 0);
    pending.emplace_back(fileFormat.getDataset(), 0);
    while (!pending.empty()) {
        const auto [object, depth] = pending.back();
        pending.pop_back();
        if (object->ident() == EVR_SQ) {
            counts.depth = std::max(counts.depth, depth + 1);
            auto* sequence = static_cast<DcmSequenceOfItems*>(object);
            for (DcmObject* item = sequence->nextInContainer(nullptr); item;
                 item = sequence->nextInContainer(item)) {
                ++counts.items;
                pending.emplace_back(item, depth + 1);
            }
        } else if (object->isLeaf()) {
            if (object->ident() != EVR_PixelData) continue;
            E_TransferSyntax xfer = EXS_Unknown;
            const DcmRepresentationParameter* parameter = nullptr;
            DcmPixelSequence* fragments = nullptr;
            auto* pixelData = static_cast<DcmPixelData*>(object);
            pixelData->getOriginalRepresentationKey(xfer, parameter);
            if (pixelData->getEncapsulatedRepresentation(xfer, parameter, fragments).good() &&
                fragments) {
                counts.depth = std::max(counts.depth, depth + 1);
                counts.items += fragments->card();
            }
        } else {
            auto* item = static_cast<DcmItem*>(object);
            for (DcmObject* element = item->nextInContainer(nullptr); element;
                 element = item->nextInContainer(element)) {
                ++counts.elements;
                pending.emplace_back(element, depth);
            }
        }
    }
    return counts;
}

Counts dcmtkCounts(const fs::path& file) {
    DcmFileFormat fileFormat;
    fileFormat.loadFile(file.c_str());
    return countsOf(fileFormat);
}

// The limits that each let exactly one of the counts pass by one.
std::vector<std::pair<StructureLimits, std::string>> limitsJustBelow(const Counts& counts) {
    std::vector<std::pair<StructureLimits, std::string>> result;
    if (counts.depth > 0) {
        StructureLimits limits;
        limits.nestingDepth = counts.depth - 1;
        result.emplace_back(limits, "nesting depth over " + std::to_string(counts.depth - 1));
    }
    if (counts.elements > 0) {
        StructureLimits limits;
        limits.elements = counts.elements - 1;
        result.emplace_back(limits, "element count over " + std::to_string(counts.elements - 1));
    }
    if (counts.items > 0) {
        StructureLimits limits;
        limits.items = counts.items - 1;
        result.emplace_back(limits, "item count over " + std::to_string(counts.items - 1));
    }
    return result;
}

// A file of every kind of structure, written by DCMTK: sequences nested a
// few levels, a sequence of several items, and pixel data, native or in
// fragments.
struct Layout {
    const char* name;
    E_TransferSyntax xfer;
    E_EncodingType lengths;
    bool withMetaHeader;
};

void writeStructured(const fs::path& file, const Layout& layout) {
    DcmFileFormat fileFormat;
    DcmDataset* dataset = fileFormat.getDataset();
    dataset->putAndInsertString(DCM_PatientName, "Doe^John");
    DcmItem* level = dataset;
    for (int depth = 0; depth < 4; ++depth) {
        DcmItem* item = nullptr;
        level->findOrCreateSequenceItem(DCM_ContentSequence, item, -2);
        item->putAndInsertString(DCM_CodeMeaning, "level");
        level = item;
    }
    for (int i = 0; i < 5; ++i) {
        DcmItem* item = nullptr;
        dataset->findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2);
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.3");
    }
    const Uint8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (DcmXfer(layout.xfer).isEncapsulated()) {
        auto* fragments = new DcmPixelSequence(DCM_PixelSequenceTag);
        fragments->insert(new DcmPixelItem(DCM_PixelItemTag));  // the empty offset table
        for (int i = 0; i < 3; ++i) {
            auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
            fragment->putUint8Array(bytes, sizeof bytes);
            fragments->insert(fragment);
        }
        auto* pixelData = new DcmPixelData(DCM_PixelData);
        pixelData->putOriginalRepresentation(layout.xfer, nullptr, fragments);
        dataset->insert(pixelData);
    } else {
        dataset->putAndInsertUint8Array(DCM_PixelData, bytes, sizeof bytes);
    }
    ASSERT_TRUE(fileFormat
                    .saveFile(file.c_str(), layout.xfer, layout.lengths, EGL_recalcGL, EPD_noChange,
                              0, 0, layout.withMetaHeader ? EWM_fileformat : EWM_dataset)
                    .good());
}

const Layout layouts[] = {
    {"explicitLittleUndefined", EXS_LittleEndianExplicit, EET_UndefinedLength, true},
    {"explicitLittleDefined", EXS_LittleEndianExplicit, EET_ExplicitLength, true},
    {"implicitLittleDefined", EXS_LittleEndianImplicit, EET_ExplicitLength, true},
    {"implicitLittleBare", EXS_LittleEndianImplicit, EET_UndefinedLength, false},
    {"explicitBigUndefined", EXS_BigEndianExplicit, EET_UndefinedLength, true},
    {"explicitBigBare", EXS_BigEndianExplicit, EET_ExplicitLength, false},
    {"deflated", EXS_DeflatedLittleEndianExplicit, EET_UndefinedLength, true},
    {"fragments", EXS_JPEGProcess1, EET_ExplicitLength, true},
};

}  // namespace

TEST(StructureScanTest, CountsWhatDcmtkBuildsInEveryEncoding) {
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        const fs::path file = dir / "file.dcm";
        writeStructured(file, layout);
        const Counts counts = dcmtkCounts(file);
        ASSERT_GT(counts.depth, 1);
        ASSERT_GT(counts.items, 1u);

        StructureLimits exact;
        exact.nestingDepth = counts.depth;
        exact.elements = counts.elements;
        exact.items = counts.items;
        EXPECT_EQ(scanStructure(file.string(), exact).exceeded, "");
        for (const auto& [limits, exceeded] : limitsJustBelow(counts)) {
            EXPECT_EQ(scanStructure(file.string(), limits).exceeded, exceeded);
        }
    }
}

// However a file ends, the scan has seen at least what DCMTK builds of it.
TEST(StructureScanTest, NeverSeesLessThanDcmtkBuildsOfACutFile) {
    // DCMTK's complaints about every cut file would fill the output.
    OFLogger logger = OFLog::getLogger("dcmtk.dcmdata");
    const OFLogger::LogLevel level = logger.getChainedLogLevel();
    logger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir dir;
        writeStructured(dir / "whole.dcm", layout);
        const std::string whole = readBytes(dir / "whole.dcm");
        const fs::path cut = dir / "cut.dcm";
        for (std::size_t size = 0; size < whole.size(); ++size) {
            SCOPED_TRACE(size);
            writeBytes(cut, whole.substr(0, size));
            EXPECT_EQ(scanStructure(cut.string()).exceeded, "");
            for (const auto& [limits, exceeded] : limitsJustBelow(dcmtkCounts(cut))) {
                EXPECT_EQ(scanStructure(cut.string(), limits).exceeded, exceeded);
            }
        }
    }
    logger.setLogLevel(level);
}

// What a scan found, as text to compare.
std::string described(const StructureScan& scan) {
    std::ostringstream text;
    text << scan.exceeded << '|' << scan.dataSetXfer << '|' << scan.complete << '|'
         << scan.valuePastInflatedEnd << scan.inflatedDataEnded << '|'
         << (scan.trailingPixelData ? scan.trailingPixelData->offset : 0) << '|'
         << scan.outOfOrder.size() << '|' << scan.dataSetStart << '|';
    for (const StoredElement& e : scan.stored) text << e.tag.toString() << e.offset << e.asIs << ' ';
    for (const StoredEdit& e : scan.edits) text << e.position << ':' << int{e.kind} << ' ';
    return text.str();
}

// Small files are read into memory once and parsed from there when the scan
// finds them whole; the rest are left to DCMTK's loadFile. Either way the
// file loads as loadFile loads it: the same verdict, the same data set.
TEST(MemoryLoadingTest, EveryFileWholeOrCutLoadsAsLoadFileLoadsIt) {
    OFLogger logger = OFLog::getLogger("dcmtk.dcmdata");
    const OFLogger::LogLevel level = logger.getChainedLogLevel();
    logger.setLogLevel(OFLogger::OFF_LOG_LEVEL);
    auto dump = [](DcmFileFormat& fileFormat) {
        fileFormat.loadAllDataIntoMemory();
        std::ostringstream text;
        fileFormat.print(text);
        return text.str();
    };
    TempDir dir;
    std::vector<std::pair<std::string, fs::path>> files;
    for (const Layout& layout : layouts) {
        files.emplace_back(layout.name, dir / (std::string(layout.name) + ".dcm"));
        writeStructured(files.back().second, layout);
    }
    // A value above DCMTK's read limit, which loadFile leaves on disk.
    DicomContent large = patientFile("p1");
    large.pixelBytes = 6000;
    files.emplace_back("largeValue", dir / "large.dcm");
    writeDicom(files.back().second, large);

    int parsedWhole = 0;
    for (const auto& [name, whole] : files) {
        SCOPED_TRACE(name);
        const std::string bytes = readBytes(whole);
        const fs::path cut = dir / "cut.dcm";
        for (std::size_t size = 0; size <= bytes.size(); ++size) {
            SCOPED_TRACE(size);
            writeBytes(cut, bytes.substr(0, size));
            // Values not loaded are read from the source: it outlives the load.
            const obscurion::platform::SourceFile source(cut.string());
            // Through the opening, read at offsets, the scan sees what
            // DCMTK's file stream shows it, the elements for copying too.
            ASSERT_EQ(described(scanStructureOf(source, {}, true)),
                      described(scanStructure(cut.string(), {}, true)));
            DcmFileFormat loaded;
            std::optional<StructureScan> scan;
            const OFCondition status = loadSource(source, loaded, scan);
            DcmFileFormat reference;
            const OFCondition expected = reference.loadFile(cut.c_str());
            ASSERT_EQ(std::string(status.text()), std::string(expected.text()));
            ASSERT_EQ(status.code(), expected.code());
            if (expected.good()) {
                ASSERT_EQ(dump(loaded), dump(reference));
                parsedWhole += scan && scan->complete;
            }
        }
    }
    // Not only the whole files took the way through memory.
    EXPECT_GT(parsedWhole, static_cast<int>(files.size()));
    logger.setLogLevel(level);
}

TEST(StructureScanTest, BoundsTheInflatedSizeOfADeflatedDataSet) {
    TempDir dir;
    DicomContent content = patientFile("p1");
    content.pixelBytes = 64 * 1024;
    content.transferSyntax = EXS_DeflatedLittleEndianExplicit;
    writeDicom(dir / "deflated.dcm", content);
    // The inflated data set is the data set in explicit VR little endian.
    content.transferSyntax = EXS_LittleEndianExplicit;
    content.withMetaHeader = false;
    writeDicom(dir / "inflated.dcm", content);
    const std::uint64_t inflated = fs::file_size(dir / "inflated.dcm");
    ASSERT_LT(fs::file_size(dir / "deflated.dcm"), inflated / 4);

    StructureLimits limits;
    limits.inflatedBytes = inflated;
    EXPECT_EQ(scanStructure((dir / "deflated.dcm").string(), limits).exceeded, "");
    limits.inflatedBytes = inflated - 1;
    EXPECT_EQ(scanStructure((dir / "deflated.dcm").string(), limits).exceeded,
              "inflated size over " + std::to_string(inflated - 1) + " bytes");
}
