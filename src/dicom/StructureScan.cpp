#include "StructureScan.h"

#include <dcmtk/dcmdata/dcistrmf.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "MemoryStream.h"
#include "MetaHeader.h"
#include "ScanBudget.h"
#include "ScanInput.h"
#include "StructureWalker.h"

using namespace obscurion::scan;

namespace {

// Opens a stream over the file from the given offset; null when it cannot.
using OpenStream = std::function<std::unique_ptr<DcmInputStream>(std::uint64_t offset)>;

void skipPreamble(Input& in) {
    Uint8 preamble[132];
    if (in.peek(preamble, sizeof preamble) == sizeof preamble &&
        std::memcmp(preamble + 128, "DICM", 4) == 0) {
        in.skip(sizeof preamble);
    }
}

// The meta header, when the file starts with one, in the encoding its first
// element suggests. A group length first bounds it; without one it lasts
// while elements of group 0002 follow. `named` receives the transfer syntaxes
// it names. Finished when the data set may be read after it.
Outcome readMetaHeader(Input& in, Budget& budget, std::vector<std::string>& named) {
    Uint8 head[6];
    if (in.peek(head, sizeof head) < sizeof head) return Outcome::stopped;
    if (!isMetaGroup(head)) return Outcome::finished;
    const Encoding encoding = encodingOf(guessXfer(head));
    const std::uint64_t metaStart = in.position();
    std::uint64_t end = NoEnd;
    if (get16(head, encoding.bigEndian) == 0x0002 &&
        get16(head + 2, encoding.bigEndian) == 0x0000) {
        const std::optional<std::uint64_t> length = groupLength(in, encoding, budget);
        if (!budget.exceeded.empty()) return Outcome::exceeded;
        if (!length) return Outcome::stopped;
        // DCMTK adds the bytes read so far, in 32 bits.
        const auto total = static_cast<Uint32>(*length + (in.position() - metaStart));
        if (*length != 0 && total != UndefinedLength) end = metaStart + total;
    }
    return walkMetaHeader(in, budget, encoding, end, named);
}

// The transfer syntaxes DCMTK may read the data set in, the one it reads
// first: those the meta header names that DCMTK knows, in order, then the
// one the data set's first element suggests.
std::vector<E_TransferSyntax> readingsOf(const std::vector<std::string>& named, const Uint8* head) {
    std::vector<E_TransferSyntax> readings;
    for (const std::string& value : named) {
        if (namedXfer(value) != EXS_Unknown) readings.push_back(namedXfer(value));
    }
    readings.push_back(guessXfer(head));
    return readings;
}

// Pixel data that is the last element of the top level, of defined length,
// ending where the file ends, in a reading that ended there uncompressed.
std::optional<TrailingPixelData> trailingPixelDataOf(const DataSetReading& reading,
                                                     E_TransferSyntax xfer, std::uint64_t end) {
    const TopLevel& topLevel = reading.topLevel;
    const auto& pixelData = topLevel.pixelData;
    if (reading.outcome == Outcome::finished && reading.endedAtFileEnd &&
        DcmXfer(xfer).getStreamCompression() == ESC_none && pixelData && !topLevel.pixelDataTwice &&
        pixelData->offset == topLevel.lastOffset && pixelData->length != UndefinedLength &&
        pixelData->offset + pixelData->headerLength + pixelData->length == end) {
        return TrailingPixelData{pixelData->offset, pixelData->headerLength + pixelData->length};
    }
    return std::nullopt;
}

StructureScan scanThrough(const OpenStream& open, const StructureLimits& limits, bool forCopy) {
    StructureScan result;
    const std::unique_ptr<DcmInputStream> opened = open(0);
    if (!opened || opened->status().bad()) return result;
    DcmInputStream& stream = *opened;
    Input in(stream, 0);
    Budget budget(limits);

    skipPreamble(in);
    std::vector<std::string> named;
    const Outcome meta = readMetaHeader(in, budget, named);
    if (meta == Outcome::exceeded) result.exceeded = budget.exceeded;
    if (meta != Outcome::finished) return result;

    // The data set, in the transfer syntax the meta header names when DCMTK
    // knows it, else in the one its first element suggests. Where a crafted
    // header leaves room for doubt, every reading DCMTK might make is walked.
    const std::uint64_t dataStart = in.position();
    Uint8 head[6];
    if (in.peek(head, sizeof head) < sizeof head) return result;
    const std::vector<E_TransferSyntax> readings = readingsOf(named, head);
    const E_TransferSyntax primary = readings.front();
    result.dataSetXfer = primary;

    Budget primaryBudget = budget;
    DataSetReading first = readDataSet(stream, in, primary, primaryBudget, true, forCopy);
    if (first.outcome == Outcome::exceeded) {
        result.exceeded = primaryBudget.exceeded;
        return result;
    }
    result.valuePastInflatedEnd = first.valuePastEnd;
    result.inflatedDataEnded = first.valuePastEnd && first.dataEnded;
    result.trailingPixelData = trailingPixelDataOf(first, primary, in.position());
    result.outOfOrder = first.topLevel.outOfOrder;

    std::vector<E_TransferSyntax> walked{primary};
    for (const E_TransferSyntax xfer : readings) {
        if (std::any_of(walked.begin(), walked.end(),
                        [&](E_TransferSyntax w) { return sameReading(w, xfer); })) {
            continue;
        }
        walked.push_back(xfer);
        const std::unique_ptr<DcmInputStream> otherStream = open(dataStart);
        if (!otherStream || otherStream->status().bad()) continue;
        DcmInputStream& other = *otherStream;
        Input otherIn(other, dataStart);
        Budget otherBudget = budget;
        const DataSetReading reading = readDataSet(other, otherIn, xfer, otherBudget, false);
        if (reading.outcome == Outcome::exceeded) {
            result.exceeded = otherBudget.exceeded;
            result.trailingPixelData.reset();
            return result;
        }
        if (reading.valuePastEnd && !result.valuePastInflatedEnd) {
            result.valuePastInflatedEnd = true;
            result.inflatedDataEnded = reading.dataEnded;
        }
    }
    // One reading, uncompressed, that ended with the file after an element.
    result.complete = first.outcome == Outcome::finished && first.endedAtFileEnd &&
                      walked.size() == 1 && DcmXfer(primary).getStreamCompression() == ESC_none;
    // Its elements, for a writer that copies them: of a little endian data
    // set in the transfer syntax its meta header names, every element in
    // order.
    if (result.complete && first.topLevel.copyable && result.outOfOrder.empty() && !named.empty() &&
        namedXfer(named.front()) == primary &&
        DcmXfer(primary).getByteOrder() == EBO_LittleEndian) {
        result.stored = std::move(first.topLevel.elements);
        result.edits = std::move(first.topLevel.edits);
        result.sopClassNestedIn = first.topLevel.sopClassNestedIn;
        result.sopInstanceNestedIn = first.topLevel.sopInstanceNestedIn;
        result.dataSetStart = dataStart;
    }
    return result;
}

}  // namespace

StructureScan scanStructure(const std::string& fileName, const StructureLimits& limits,
                            bool forCopy) {
    return scanThrough(
        [&](std::uint64_t offset) -> std::unique_ptr<DcmInputStream> {
            return std::make_unique<DcmInputFileStream>(fileName.c_str(),
                                                        static_cast<offile_off_t>(offset));
        },
        limits, forCopy);
}

StructureScan scanStructureOf(std::string_view bytes, const StructureLimits& limits, bool forCopy) {
    return scanThrough(
        [&](std::uint64_t offset) -> std::unique_ptr<DcmInputStream> {
            return std::make_unique<MemoryInputStream>(
                bytes.substr(std::min<std::uint64_t>(offset, bytes.size())));
        },
        limits, forCopy);
}

StructureScan scanStructureOf(const obscurion::platform::SourceFile& source,
                              const StructureLimits& limits, bool forCopy) {
    return scanThrough(
        [&](std::uint64_t offset) -> std::unique_ptr<DcmInputStream> {
            return std::make_unique<SourceInputStream>(source, offset);
        },
        limits, forCopy);
}

bool inDcmtkForm(std::string_view element, E_TransferSyntax xfer) {
    MemoryInputStream stream(element);
    Input in(stream, 0);
    Budget budget{StructureLimits{}};
    const DataSetReading reading = readDataSet(stream, in, xfer, budget, true, true);
    const TopLevel& top = reading.topLevel;
    return reading.outcome == Outcome::finished && reading.endedAtFileEnd && top.copyable &&
           top.outOfOrder.empty() && top.edits.empty() && top.elements.size() == 1 &&
           top.elements.front().offset == 0 && top.elements.front().asIs;
}

ValueDataSets::ValueDataSets(const StructureLimits& limits)
    : budget_(std::make_unique<Budget>(limits)) {}

ValueDataSets::~ValueDataSets() = default;

bool ValueDataSets::admit(std::string_view bytes, E_TransferSyntax xfer) {
    MemoryInputStream stream(bytes);
    Input in(stream, 0);
    return readDataSet(stream, in, xfer, *budget_, false).outcome == Outcome::finished;
}
