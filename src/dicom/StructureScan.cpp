#include "StructureScan.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrui.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Conditions.h"
#include "MemoryStream.h"
#include "TagDictionary.h"

namespace {

constexpr Uint32 UndefinedLength = 0xFFFFFFFF;
constexpr std::uint64_t NoEnd = ~std::uint64_t{0};
constexpr Uint16 ItemGroup = 0xFFFE;
constexpr Uint16 ItemElement = 0xE000;
constexpr Uint16 ItemDelimitation = 0xE00D;
constexpr Uint16 SequenceDelimitation = 0xE0DD;

// How the elements of a level are encoded.
struct Encoding {
    bool explicitVR = true;
    bool bigEndian = false;
    bool operator==(const Encoding&) const = default;
};

Encoding encodingOf(E_TransferSyntax xfer) {
    const DcmXfer x(xfer);
    return {x.isExplicitVR(), x.getByteOrder() == EBO_BigEndian};
}

Uint16 get16(const Uint8* p, bool bigEndian) {
    return static_cast<Uint16>(bigEndian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

Uint32 get32(const Uint8* p, bool bigEndian) {
    return bigEndian ? Uint32{p[0]} << 24 | Uint32{p[1]} << 16 | Uint32{p[2]} << 8 | p[3]
                     : Uint32{p[3]} << 24 | Uint32{p[2]} << 16 | Uint32{p[1]} << 8 | p[0];
}

// DCMTK's guess of the encoding from the first tag and VR of a stream: an
// explicit VR when the bytes after the tag name a standard one; big endian
// when only that reading gives a tag the dictionary knows, or when both do
// (group lengths) and only that one gives a group below 0100.
E_TransferSyntax guessXfer(const Uint8* head) {
    const Uint16 littleGroup = get16(head, false);
    const Uint16 bigGroup = get16(head, true);
    const bool littleKnown = isKnownTag(DcmTagKey(littleGroup, get16(head + 2, false)));
    const bool bigKnown = isKnownTag(DcmTagKey(bigGroup, get16(head + 2, true)));
    const char name[3] = {static_cast<char>(head[4]), static_cast<char>(head[5]), '\0'};
    const bool bigEndian = bigKnown && (!littleKnown || (littleGroup > 0xFF && bigGroup <= 0xFF));
    if (DcmVR(name).isStandard())
        return bigEndian ? EXS_BigEndianExplicit : EXS_LittleEndianExplicit;
    return bigEndian ? EXS_BigEndianImplicit : EXS_LittleEndianImplicit;
}

// DCMTK takes an element for part of the meta header while its group reads
// 0002 in either byte order.
bool isMetaGroup(const Uint8* head) {
    return (head[0] == 0x02 && head[1] == 0x00) || (head[0] == 0x00 && head[1] == 0x02);
}

// The transfer syntax a meta header value names, as DCMTK reads a UID: up
// to the first NUL, with the blanks DCMTK removes removed by DCMTK.
E_TransferSyntax namedXfer(const std::string& value) {
    DcmUniqueIdentifier uid(DCM_TransferSyntaxUID);
    char* normalized = nullptr;
    if (uid.putString(value.c_str()).bad() || uid.getString(normalized).bad() || !normalized)
        return EXS_Unknown;
    return DcmXfer(normalized).getXfer();
}

// Reads a DCMTK stream strictly forward (but for short looks ahead), with
// positions counted in the file or, past a compression filter, in the
// inflated data, and never past a bound where one is set.
class Input {
  public:
    Input(DcmInputStream& stream, std::uint64_t base) : stream_(stream), base_(base) {}

    void setBound(std::uint64_t bound) { bound_ = bound; }
    // Whether `count` bytes from here stay within the bound.
    bool fits(std::uint64_t count) const { return bound_ == NoEnd || position() + count <= bound_; }

    // Exactly `count` bytes, or false (having read nothing when the bound
    // is in the way) at the end of the data.
    bool read(void* to, std::size_t count) {
        if (bound_ != NoEnd && position() + count > bound_) return false;
        auto* bytes = static_cast<Uint8*>(to);
        std::size_t got = 0;
        while (got < count) {
            const offile_off_t n =
                stream_.read(bytes + got, static_cast<offile_off_t>(count - got));
            if (n <= 0 && (stream_.eos() || stream_.avail() <= 0 || ++idle_ > 1)) return false;
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                idle_ = 0;
            }
        }
        return true;
    }

    bool skip(std::uint64_t count) {
        if (bound_ != NoEnd && position() + count > bound_) return false;
        // DCMTK's file stream seeks to skip, a call to the system each time;
        // short values are read past instead, from its buffer.
        if (count <= sizeof scratch_) return read(scratch_, static_cast<std::size_t>(count));
        while (count > 0) {
            const offile_off_t n = stream_.skip(
                static_cast<offile_off_t>(std::min<std::uint64_t>(count, std::uint64_t{1} << 40)));
            if (n <= 0 && (stream_.eos() || stream_.avail() <= 0 || ++idle_ > 1)) return false;
            if (n > 0) {
                count -= static_cast<std::uint64_t>(n);
                idle_ = 0;
            }
        }
        return true;
    }

    // Up to `count` bytes that follow, left in the stream.
    std::size_t peek(Uint8* to, std::size_t count) {
        if (bound_ != NoEnd) count = std::min<std::uint64_t>(count, bound_ - position());
        stream_.mark();
        std::size_t got = 0;
        while (got < count) {
            const offile_off_t n = stream_.read(to + got, static_cast<offile_off_t>(count - got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        stream_.putback();
        return got;
    }

    std::uint64_t position() const { return base_ + static_cast<std::uint64_t>(stream_.tell()); }
    // Whether the data has come to its proper end (rather than being cut).
    bool atEnd() { return stream_.eos(); }

  private:
    DcmInputStream& stream_;
    std::uint64_t base_;
    std::uint64_t bound_ = NoEnd;
    int idle_ = 0;
    Uint8 scratch_[4096];
};

// What one reading of the file has taken so far, against the limits.
class Budget {
  public:
    explicit Budget(const StructureLimits& limits) : limits_(limits) {}

    bool addElement() {
        if (++elements_ <= limits_.elements) return true;
        exceeded = formatText("element count over %llu",
                              static_cast<unsigned long long>(limits_.elements));
        return false;
    }
    bool addItem() {
        if (++items_ <= limits_.items) return true;
        exceeded =
            formatText("item count over %llu", static_cast<unsigned long long>(limits_.items));
        return false;
    }
    bool enter(int depth) {
        if (depth <= limits_.nestingDepth) return true;
        exceeded = formatText("nesting depth over %d", limits_.nestingDepth);
        return false;
    }
    bool inflated(std::uint64_t bytes) {
        if (bytes <= limits_.inflatedBytes) return true;
        const std::uint64_t limit = limits_.inflatedBytes;
        exceeded = limit % (1 << 20) == 0 ? formatText("inflated size over %llu MiB",
                                                       static_cast<unsigned long long>(limit >> 20))
                                          : formatText("inflated size over %llu bytes",
                                                       static_cast<unsigned long long>(limit));
        return false;
    }
    std::uint64_t inflateRoom(std::uint64_t used) const {
        return used > limits_.inflatedBytes ? 0 : limits_.inflatedBytes - used;
    }

    std::string exceeded;

  private:
    StructureLimits limits_;
    std::uint64_t elements_ = 0;
    std::uint64_t items_ = 0;
};

// The elements of the data set's top level, as far as the output's copy of
// trailing pixel data needs them.
struct TopLevel {
    struct Element {
        std::uint64_t offset = 0;
        std::uint64_t headerLength = 0;
        Uint32 length = 0;
    };
    std::optional<Element> pixelData;  // the first, which DCMTK keeps
    bool pixelDataTwice = false;
    std::uint64_t lastOffset = 0;
};

enum class Kind { meta, dataSet, item, sequence, pixelSequence };

struct Frame {
    Kind kind;
    Encoding encoding;
    std::uint64_t end = NoEnd;  // where a content of defined length ends
    // A value that DCMTK may read as a sequence or not, depending on private
    // dictionaries: it is walked as one, and skipped when it is none.
    bool speculative = false;
    std::uint64_t valueEnd = NoEnd;
};

enum class Outcome {
    finished,  // the level ended as DCMTK ends it
    stopped,   // DCMTK fails here (or the data ends inside a structure)
    exceeded,  // a limit is passed
};

// Walks one level and everything nested in it, with an explicit stack, in
// the order and by the rules DCMTK reads them.
class Walker {
  public:
    Walker(Input& in, Budget& budget) : in_(in), budget_(budget) {}

    TopLevel* topLevel = nullptr;                          // collects the top level's elements
    std::vector<std::string>* transferSyntaxes = nullptr;  // collects (0002,0010) values
    std::optional<std::uint64_t> inflatedFrom;             // where inflated data begins
    bool endedAtFileEnd = false;  // the top level ended with the data, right after an element
    // Inflated data ended inside a value that claims more than LargeClaim
    // bytes, the data properly ended (dataEnded) or cut.
    bool valuePastEnd = false;
    bool dataEnded = false;

    Outcome walk(const Frame& top) {
        stack_.assign(1, top);
        depth_ = 0;
        while (!stack_.empty()) {
            if (inflatedFrom && !budget_.inflated(in_.position() - *inflatedFrom))
                return Outcome::exceeded;
            const Frame frame = stack_.back();
            const std::uint64_t position = in_.position();
            if (frame.kind == Kind::meta) {
                Uint8 head[2];
                if (frame.end != NoEnd ? position >= frame.end
                                       : in_.peek(head, 2) < 2 || !isMetaGroup(head)) {
                    return Outcome::finished;
                }
            } else if (frame.end != NoEnd && position >= frame.end) {
                // Elements may run past a defined length, as they do in DCMTK.
                pop();
                continue;
            }
            Uint8 tagBytes[4];
            if (!in_.read(tagBytes, 4)) {
                if (frame.kind == Kind::dataSet || frame.kind == Kind::meta) {
                    endedAtFileEnd = frame.kind == Kind::dataSet && in_.position() == position;
                    return Outcome::finished;
                }
                if (resume()) continue;
                return Outcome::stopped;
            }
            const Outcome outcome =
                frame.kind == Kind::sequence || frame.kind == Kind::pixelSequence
                    ? entry(frame, tagBytes)
                    : element(frame, tagBytes, position);
            if (outcome == Outcome::exceeded) return outcome;
            if (outcome == Outcome::stopped && !resume()) return outcome;
            if (outcome == Outcome::finished && stack_.empty()) return outcome;
        }
        return Outcome::finished;
    }

  private:
    static bool isSequence(Kind kind) {
        return kind == Kind::sequence || kind == Kind::pixelSequence;
    }

    void pop() {
        if (isSequence(stack_.back().kind)) --depth_;
        const bool speculative = stack_.back().speculative;
        stack_.pop_back();
        if (speculative) bound();
    }

    bool push(const Frame& frame) {
        if (isSequence(frame.kind) && !budget_.enter(++depth_)) return false;
        stack_.push_back(frame);
        if (frame.speculative) bound();
        return true;
    }

    // Nothing of a value walked on chance is read past its end, so that the
    // walk can go on after it whatever it holds.
    void bound() {
        const auto speculative = std::find_if(stack_.rbegin(), stack_.rend(),
                                              [](const Frame& f) { return f.speculative; });
        in_.setBound(speculative == stack_.rend() ? NoEnd : speculative->valueEnd);
    }

    // Where DCMTK fails, a value walked on the chance of being a sequence
    // was none: the walk goes on after it. Otherwise it ends.
    bool resume() {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            if (!stack_[i].speculative) continue;
            const std::uint64_t end = stack_[i].valueEnd;
            while (stack_.size() > i) pop();
            return in_.skip(end - in_.position());
        }
        return false;
    }

    // An entry of a sequence: an item, or the end of the sequence.
    Outcome entry(const Frame& frame, const Uint8* tagBytes) {
        const bool bigEndian = frame.encoding.bigEndian;
        Uint8 lengthBytes[4];
        if (!in_.read(lengthBytes, 4)) return Outcome::stopped;
        const Uint16 group = get16(tagBytes, bigEndian);
        const Uint16 element = get16(tagBytes + 2, bigEndian);
        const Uint32 length = get32(lengthBytes, bigEndian);
        if (group == ItemGroup && element == SequenceDelimitation) {
            pop();  // its length field is not looked at
            return Outcome::finished;
        }
        if (group != ItemGroup || element != ItemElement) return Outcome::stopped;
        if (!budget_.addItem()) return Outcome::exceeded;
        if (frame.kind == Kind::pixelSequence) {
            // A fragment: bytes only, of a defined length.
            return length == UndefinedLength ? Outcome::stopped : skipValue(length);
        }
        if (length != UndefinedLength && !in_.fits(length)) return Outcome::stopped;
        const std::uint64_t end = length == UndefinedLength ? NoEnd : in_.position() + length;
        push({Kind::item, frame.encoding, end});
        return Outcome::finished;
    }

    // A data element of an item, the data set or the meta header, or the end of an item.
    Outcome element(const Frame& frame, const Uint8* tagBytes, std::uint64_t start) {
        const Encoding encoding = frame.encoding;
        const Uint16 group = get16(tagBytes, encoding.bigEndian);
        const Uint16 number = get16(tagBytes + 2, encoding.bigEndian);
        const DcmTagKey tag(group, number);
        DcmEVR vr = dictionaryTag(tag).getEVR();
        if (group == ItemGroup && number == ItemDelimitation) {
            Uint8 ignored[4];  // its length field is not looked at
            if (!in_.read(ignored, 4)) return Outcome::stopped;
            if (frame.kind == Kind::item) {
                pop();
                return Outcome::finished;
            }
            // DCMTK ends the data set here and reads nothing after it; it
            // ends the meta header here and reads the data set after it.
            if (frame.kind == Kind::dataSet || frame.kind == Kind::meta) {
                stack_.clear();
                return Outcome::finished;
            }
            return Outcome::stopped;
        }
        if (vr == EVR_na) return Outcome::stopped;  // an item or sequence end out of place

        Uint32 length = 0;
        if (encoding.explicitVR) {
            char name[2];
            if (!in_.read(name, 2)) return Outcome::stopped;
            vr = vrNamed(name);
            Uint8 bytes[6];
            if (DcmVR(vr).usesExtendedLengthEncoding()) {
                if (!in_.read(bytes, 6)) return Outcome::stopped;
                length = get32(bytes + 2, encoding.bigEndian);
            } else {
                if (!in_.read(bytes, 2)) return Outcome::stopped;
                length = get16(bytes, encoding.bigEndian);
            }
        } else {
            Uint8 bytes[4];
            if (!in_.read(bytes, 4)) return Outcome::stopped;
            length = get32(bytes, encoding.bigEndian);
        }
        if (!budget_.addElement()) return Outcome::exceeded;
        const std::uint64_t valueStart = in_.position();
        const bool isPixelData = group == 0x7FE0 && number == 0x0010;
        const bool topOfDataSet = frame.kind == Kind::dataSet && stack_.size() == 1;
        // DCMTK refuses a value that does not fit into the rest of an item of
        // defined length (unless its header already ran past the end).
        if (frame.kind == Kind::item && frame.end != NoEnd && length != UndefinedLength &&
            valueStart <= frame.end && valueStart + length > frame.end) {
            return Outcome::stopped;
        }

        const bool defined = length != UndefinedLength;
        if (defined && !in_.fits(length)) return Outcome::stopped;
        const std::uint64_t end = defined ? valueStart + length : NoEnd;
        if (vr == EVR_SQ) {
            if (!push({Kind::sequence, encoding, end})) return Outcome::exceeded;
        } else if (!defined && (vr == EVR_UN || vr == EVR_UNKNOWN)) {
            // Read as a sequence in implicit VR little endian.
            if (!push({Kind::sequence, Encoding{false, false}, NoEnd})) return Outcome::exceeded;
        } else if (!defined && isPixelData &&
                   (vr == EVR_OB || vr == EVR_OW || vr == EVR_ox || vr == EVR_px)) {
            if (!push({Kind::pixelSequence, encoding, NoEnd})) return Outcome::exceeded;
        } else if (!defined && (vr == EVR_OB || vr == EVR_OW) && !isOverlayData(tag)) {
            return Outcome::stopped;  // DCMTK refuses these
        } else if (defined && mayBePrivateSequence(encoding, tag, length)) {
            if (!push({Kind::sequence, encoding, end, true, end})) return Outcome::exceeded;
        } else {
            if (topOfDataSet) noteTopLevel(start, valueStart - start, length, isPixelData);
            return value(tag, vr, length);
        }
        if (topOfDataSet) noteTopLevel(start, valueStart - start, length, false);
        return Outcome::finished;
    }

    static bool isOverlayData(const DcmTagKey& tag) {
        return (tag.getGroup() & 0xFF01) == 0x6000 && tag.getElement() == 0x3000;
    }

    // In implicit VR, DCMTK takes the VR of a private element from its
    // private dictionary, which may make it a sequence: a value that starts
    // with an item is walked as one.
    bool mayBePrivateSequence(const Encoding& encoding, const DcmTagKey& tag, Uint32 length) {
        if (encoding.explicitVR || !(tag.getGroup() & 1) || tag.getElement() < 0x1000 ||
            length < 8) {
            return false;
        }
        Uint8 head[4];
        return in_.peek(head, 4) == 4 && get16(head, encoding.bigEndian) == ItemGroup &&
               get16(head + 2, encoding.bigEndian) == ItemElement;
    }

    void noteTopLevel(std::uint64_t offset, std::uint64_t headerLength, Uint32 length,
                      bool leafPixelData) {
        if (!topLevel) return;
        topLevel->lastOffset = offset;
        if (!leafPixelData) return;
        if (topLevel->pixelData)
            topLevel->pixelDataTwice = true;
        else
            topLevel->pixelData = TopLevel::Element{offset, headerLength, length};
    }

    // Skips a value; that of a transfer syntax UID is kept when asked for.
    Outcome value(const DcmTagKey& tag, DcmEVR vr, Uint32 length) {
        // (A few are enough: DCMTK takes the first, the others only widen the doubt.)
        if (transferSyntaxes && transferSyntaxes->size() < 4 && tag.getGroup() == 0x0002 &&
            tag.getElement() == 0x0010 && vr == EVR_UI && length <= 1024) {
            std::string text(length, '\0');
            if (!in_.read(text.data(), length)) return Outcome::stopped;
            transferSyntaxes->push_back(text);
            return Outcome::finished;
        }
        return skipValue(length);
    }

    Outcome skipValue(Uint32 length) {
        if (!inflatedFrom) return in_.skip(length) ? Outcome::finished : Outcome::stopped;
        // Inflating costs time: no further than the limit allows.
        const std::uint64_t room = budget_.inflateRoom(in_.position() - *inflatedFrom);
        const std::uint64_t step = std::min<std::uint64_t>(length, room + 1);
        if (!in_.fits(step)) return Outcome::stopped;
        if (!in_.skip(step)) {
            // From inflated data DCMTK takes a value into memory whole, at the
            // length its header claims, before it reads a byte of it.
            if (length > LargeClaim) {
                valuePastEnd = true;
                dataEnded = in_.atEnd();
            }
            return Outcome::stopped;
        }
        if (step == length) return Outcome::finished;
        budget_.inflated(in_.position() - *inflatedFrom);
        return Outcome::exceeded;
    }

    Input& in_;
    Budget& budget_;
    std::vector<Frame> stack_;
    int depth_ = 0;
};

// One reading of the data set, from where `in` stands, in one transfer
// syntax (through DCMTK's inflation when it is deflated).
Outcome readDataSet(DcmInputStream& stream, Input& in, E_TransferSyntax xfer, Budget& budget,
                    TopLevel* topLevel, bool& endedAtFileEnd, bool& valuePastEnd, bool& dataEnded) {
    Walker walker(in, budget);
    walker.topLevel = topLevel;
    switch (DcmXfer(xfer).getStreamCompression()) {
        case ESC_none:
            break;
        case ESC_zlib:
            if (stream.installCompressionFilter(ESC_zlib).bad()) return Outcome::stopped;
            walker.inflatedFrom = in.position();
            break;
        default:
            return Outcome::stopped;  // DCMTK cannot read it either
    }
    const Outcome outcome = walker.walk({Kind::dataSet, encodingOf(xfer)});
    endedAtFileEnd = walker.endedAtFileEnd;
    valuePastEnd = outcome == Outcome::stopped && walker.valuePastEnd;
    dataEnded = walker.dataEnded;
    return outcome;
}

// The meta header's group length, read as DCMTK reads it: the first value
// of a UL, or 0 when it has none. Nothing when DCMTK fails on it.
std::optional<std::uint64_t> groupLength(Input& in, const Encoding& encoding, Budget& budget) {
    Uint8 header[8];
    if (!in.read(header, sizeof header) || !budget.addElement()) return std::nullopt;
    if (encoding.explicitVR && std::memcmp(header + 4, "UL", 2) != 0) return std::nullopt;
    const Uint32 length = encoding.explicitVR ? get16(header + 6, encoding.bigEndian)
                                              : get32(header + 4, encoding.bigEndian);
    if (length == 0) return 0;
    Uint8 value[4];
    if (length < 4 || length == UndefinedLength || !in.read(value, 4) || !in.skip(length - 4))
        return std::nullopt;
    return get32(value, encoding.bigEndian);
}

bool sameReading(E_TransferSyntax a, E_TransferSyntax b) {
    return encodingOf(a) == encodingOf(b) &&
           DcmXfer(a).getStreamCompression() == DcmXfer(b).getStreamCompression();
}

// Opens a stream over the file from the given offset; null when it cannot.
using OpenStream = std::function<std::unique_ptr<DcmInputStream>(std::uint64_t offset)>;

StructureScan scanThrough(const OpenStream& open, const StructureLimits& limits) {
    StructureScan result;
    const std::unique_ptr<DcmInputStream> opened = open(0);
    if (!opened || opened->status().bad()) return result;
    DcmInputStream& stream = *opened;
    Input in(stream, 0);
    Budget budget(limits);

    Uint8 preamble[132];
    if (in.peek(preamble, sizeof preamble) == sizeof preamble &&
        std::memcmp(preamble + 128, "DICM", 4) == 0) {
        in.skip(sizeof preamble);
    }

    // The meta header, in the encoding its first element suggests. A group
    // length first bounds it; without one it lasts while elements of group
    // 0002 follow.
    Uint8 head[6];
    if (in.peek(head, sizeof head) < sizeof head) return result;
    std::vector<std::string> named;
    if (isMetaGroup(head)) {
        const Encoding encoding = encodingOf(guessXfer(head));
        const std::uint64_t metaStart = in.position();
        std::uint64_t end = NoEnd;
        if (get16(head, encoding.bigEndian) == 0x0002 &&
            get16(head + 2, encoding.bigEndian) == 0x0000) {
            const std::optional<std::uint64_t> length = groupLength(in, encoding, budget);
            if (!budget.exceeded.empty()) {
                result.exceeded = budget.exceeded;
                return result;
            }
            if (!length) return result;
            // DCMTK adds the bytes read so far, in 32 bits.
            const auto total = static_cast<Uint32>(*length + (in.position() - metaStart));
            if (*length != 0 && total != UndefinedLength) end = metaStart + total;
        }
        Walker walker(in, budget);
        walker.transferSyntaxes = &named;
        const Outcome outcome = walker.walk({Kind::meta, encoding, end});
        if (outcome == Outcome::exceeded) result.exceeded = budget.exceeded;
        if (outcome != Outcome::finished) return result;
    }

    // The data set, in the transfer syntax the meta header names when DCMTK
    // knows it, else in the one its first element suggests. Where a crafted
    // header leaves room for doubt, every reading DCMTK might make is walked.
    const std::uint64_t dataStart = in.position();
    if (in.peek(head, sizeof head) < sizeof head) return result;
    const E_TransferSyntax guessed = guessXfer(head);
    std::vector<E_TransferSyntax> readings;
    for (const std::string& value : named) {
        if (namedXfer(value) != EXS_Unknown) readings.push_back(namedXfer(value));
    }
    readings.push_back(guessed);
    const E_TransferSyntax primary = readings.front();
    result.dataSetXfer = primary;

    Budget primaryBudget = budget;
    TopLevel topLevel;
    bool atFileEnd = false;
    bool pastEnd = false;
    bool dataEnded = false;
    const Outcome outcome =
        readDataSet(stream, in, primary, primaryBudget, &topLevel, atFileEnd, pastEnd, dataEnded);
    if (outcome == Outcome::exceeded) {
        result.exceeded = primaryBudget.exceeded;
        return result;
    }
    result.valuePastInflatedEnd = pastEnd;
    result.inflatedDataEnded = pastEnd && dataEnded;
    const auto& pixelData = topLevel.pixelData;
    if (outcome == Outcome::finished && atFileEnd &&
        DcmXfer(primary).getStreamCompression() == ESC_none && pixelData &&
        !topLevel.pixelDataTwice && pixelData->offset == topLevel.lastOffset &&
        pixelData->length != UndefinedLength &&
        pixelData->offset + pixelData->headerLength + pixelData->length == in.position()) {
        result.trailingPixelData =
            TrailingPixelData{pixelData->offset, pixelData->headerLength + pixelData->length};
    }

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
        bool ignored = false;
        if (readDataSet(other, otherIn, xfer, otherBudget, nullptr, ignored, pastEnd, dataEnded) ==
            Outcome::exceeded) {
            result.exceeded = otherBudget.exceeded;
            result.trailingPixelData.reset();
            return result;
        }
        if (pastEnd && !result.valuePastInflatedEnd) {
            result.valuePastInflatedEnd = true;
            result.inflatedDataEnded = dataEnded;
        }
    }
    // One reading, uncompressed, that ended with the file after an element.
    result.complete = outcome == Outcome::finished && atFileEnd && walked.size() == 1 &&
                      DcmXfer(primary).getStreamCompression() == ESC_none;
    return result;
}

}  // namespace

StructureScan scanStructure(const std::string& fileName, const StructureLimits& limits) {
    return scanThrough(
        [&](std::uint64_t offset) -> std::unique_ptr<DcmInputStream> {
            return std::make_unique<DcmInputFileStream>(fileName.c_str(),
                                                        static_cast<offile_off_t>(offset));
        },
        limits);
}

StructureScan scanStructureOf(std::string_view bytes, const StructureLimits& limits) {
    return scanThrough(
        [&](std::uint64_t offset) -> std::unique_ptr<DcmInputStream> {
            return std::make_unique<MemoryInputStream>(
                bytes.substr(std::min<std::uint64_t>(offset, bytes.size())));
        },
        limits);
}
