#include "StructureWalker.h"

#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <algorithm>
#include <map>

#include "MetaHeader.h"
#include "StructureScan.h"
#include "TagDictionary.h"

namespace obscurion::scan {

namespace {

enum class Kind { meta, dataSet, item, sequence, pixelSequence };

struct Frame {
    Kind kind;
    Encoding encoding;
    std::uint64_t end = NoEnd;  // where a content of defined length ends
    // A value that DCMTK may read as a sequence or not, depending on private
    // dictionaries: it is walked as one, and skipped when it is none.
    bool speculative = false;
    std::uint64_t valueEnd = NoEnd;
    // Of defined length in the file, written with a delimiter by DCMTK.
    bool reframed = false;
    // The highest tag of an item's elements so far (with anyTag).
    Uint32 highestTag = 0;
    bool anyTag = false;
};

// What follows the tag of a data element.
struct ElementHeader {
    DcmEVR vr;
    Uint32 length;
    // In explicit VR: the VR named as DCMTK names it, reserved bytes zero.
    bool vrAsDcmtkNamesIt = true;
};

// Walks one level and everything nested in it, with an explicit stack, in
// the order and by the rules DCMTK reads them.
class Walker {
  public:
    Walker(Input& in, Budget& budget) : in_(in), budget_(budget) {}

    TopLevel* topLevel = nullptr;                          // collects the top level's elements
    std::vector<std::string>* transferSyntaxes = nullptr;  // collects (0002,0010) values
    bool encapsulated = false;                  // the transfer syntax compresses the pixel data
    std::optional<std::uint64_t> inflatedFrom;  // where inflated data begins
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
            if (atLevelEnd(frame, position)) {
                if (frame.kind == Kind::meta) return Outcome::finished;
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
            const Outcome outcome = isSequence(frame.kind) ? entry(frame, tagBytes)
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

    // Whether a level ends at `position`: one of defined length where its
    // length ends, a meta header without one where group 0002 does.
    bool atLevelEnd(const Frame& frame, std::uint64_t position) {
        if (frame.end != NoEnd) return position >= frame.end;
        Uint8 head[2];
        return frame.kind == Kind::meta && (in_.peek(head, 2) < 2 || !isMetaGroup(head));
    }

    // `delimited`: the level ends with its own delimiter, just read.
    void pop(bool delimited = false) {
        if (isSequence(stack_.back().kind)) --depth_;
        if (stack_.back().reframed) {
            // Its delimiter goes where it ends, unless its value ends with
            // one already; where its elements ran past its end, or a
            // delimiter ended it early, DCMTK's form of it is left to DCMTK.
            if (in_.position() != stack_.back().end) {
                notAsIs();
            } else if (!delimited) {
                addEdit(in_.position(), stack_.back().kind == Kind::item ? StoredEdit::itemEnd
                                                                         : StoredEdit::sequenceEnd);
            }
        }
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
            if (length != 0) addEdit(in_.position() - 4, StoredEdit::zeroLength);
            pop(true);  // its length field is not looked at
            return Outcome::finished;
        }
        if (group != ItemGroup || element != ItemElement) return Outcome::stopped;
        if (!budget_.addItem()) return Outcome::exceeded;
        if (frame.kind == Kind::pixelSequence) {
            // A fragment: bytes only, of a defined length.
            if (length % 2 != 0) notAsIs();
            return length == UndefinedLength ? Outcome::stopped : skipValue(length);
        }
        if (length != UndefinedLength && !in_.fits(length)) return Outcome::stopped;
        const std::uint64_t end = length == UndefinedLength ? NoEnd : in_.position() + length;
        Frame item{Kind::item, frame.encoding, end};
        if (length != UndefinedLength && collecting()) {
            addEdit(in_.position() - 4, StoredEdit::undefinedLength);
            item.reframed = true;
        }
        push(item);
        return Outcome::finished;
    }

    // A data element of an item, the data set or the meta header, or the end of an item.
    Outcome element(const Frame& frame, const Uint8* tagBytes, std::uint64_t start) {
        const bool bigEndian = frame.encoding.bigEndian;
        const DcmTagKey tag(get16(tagBytes, bigEndian), get16(tagBytes + 2, bigEndian));
        const DcmEVR dictionaryVR = dictionaryTag(tag).getEVR();
        if (tag.getGroup() == ItemGroup && tag.getElement() == ItemDelimitation)
            return itemDelimitation(frame);
        if (dictionaryVR == EVR_na)
            return Outcome::stopped;  // an item or sequence end out of place
        const std::optional<ElementHeader> header = readHeader(frame.encoding, dictionaryVR);
        if (!header) return Outcome::stopped;
        if (!budget_.addElement()) return Outcome::exceeded;
        return elementValue(frame, tag, *header, start);
    }

    Outcome itemDelimitation(const Frame& frame) {
        Uint8 lengthBytes[4];
        if (!in_.read(lengthBytes, 4)) return Outcome::stopped;
        if (frame.kind == Kind::item) {
            // Its length is checked as any element's against the rest of an
            // item of defined length.
            const Uint32 length = get32(lengthBytes, frame.encoding.bigEndian);
            const std::uint64_t at = in_.position();
            if (frame.end != NoEnd && at <= frame.end && length > frame.end - at)
                return Outcome::stopped;
            if (length != 0) addEdit(in_.position() - 4, StoredEdit::zeroLength);
            pop(true);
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

    // The VR and length after the tag: in implicit VR the VR is the
    // dictionary's, in explicit VR the one named, with a length of 16 or
    // 32 bits as that VR has.
    std::optional<ElementHeader> readHeader(const Encoding& encoding, DcmEVR dictionaryVR) {
        if (!encoding.explicitVR) {
            Uint8 bytes[4];
            if (!in_.read(bytes, 4)) return std::nullopt;
            return ElementHeader{dictionaryVR, get32(bytes, encoding.bigEndian)};
        }
        char name[2];
        if (!in_.read(name, 2)) return std::nullopt;
        const DcmEVR vr = vrNamed(name);
        // Asked only of a reading that notes elements for copying.
        const bool named = !(topLevel && topLevel->copyable) || namesVrAsDcmtk(name);
        Uint8 bytes[6];
        if (DcmVR(vr).usesExtendedLengthEncoding()) {
            if (!in_.read(bytes, 6)) return std::nullopt;
            // DCMTK writes the two reserved bytes as zeros.
            const bool reserved = bytes[0] == 0 && bytes[1] == 0;
            return ElementHeader{vr, get32(bytes + 2, encoding.bigEndian), named && reserved};
        }
        if (!in_.read(bytes, 2)) return std::nullopt;
        return ElementHeader{vr, get16(bytes, encoding.bigEndian), named};
    }

    // The value of an element whose header ends here: a level to walk into,
    // or bytes to skip.
    Outcome elementValue(const Frame& frame, const DcmTagKey& tag, const ElementHeader& header,
                         std::uint64_t start) {
        const Encoding encoding = frame.encoding;
        const DcmEVR vr = header.vr;
        const Uint32 length = header.length;
        const std::uint64_t valueStart = in_.position();
        const bool isPixelData = tag.getGroup() == 0x7FE0 && tag.getElement() == 0x0010;
        const bool topOfDataSet = frame.kind == Kind::dataSet && stack_.size() == 1;
        // DCMTK refuses a value that does not fit into the rest of an item of
        // defined length (unless its header already ran past the end).
        if (frame.kind == Kind::item && frame.end != NoEnd && length != UndefinedLength &&
            valueStart <= frame.end && valueStart + length > frame.end) {
            return Outcome::stopped;
        }

        const bool defined = length != UndefinedLength;
        if (topLevel && topLevel->copyable)
            judgeStored(tag, header, start, topOfDataSet, isPixelData);
        if (!topOfDataSet && collecting()) noteNestedSopUid(tag);
        if (defined && !in_.fits(length)) return Outcome::stopped;
        const std::uint64_t end = defined ? valueStart + length : NoEnd;
        if (vr == EVR_SQ) {
            Frame sequence{Kind::sequence, encoding, end};
            if (defined && collecting()) {
                addEdit(valueStart - 4, StoredEdit::undefinedLength);
                sequence.reframed = true;
            }
            if (!push(sequence)) return Outcome::exceeded;
        } else if (!defined && (vr == EVR_UN || vr == EVR_UNKNOWN)) {
            // Read as a sequence in implicit VR little endian.
            if (!push({Kind::sequence, Encoding{false, false}, NoEnd})) return Outcome::exceeded;
        } else if (!defined && isPixelData &&
                   (vr == EVR_OB || vr == EVR_OW || vr == EVR_ox || vr == EVR_px)) {
            if (!push({Kind::pixelSequence, encoding, NoEnd})) return Outcome::exceeded;
        } else if (!defined && (vr == EVR_OB || vr == EVR_OW) && !isOverlayData(tag)) {
            return Outcome::stopped;  // DCMTK refuses these
        } else if (defined && mayBePrivateSequence(encoding, tag, length)) {
            // Read alone, without its private creator, it might be read otherwise.
            if (topOfDataSet) notCopyable();
            notAsIs();
            if (!push({Kind::sequence, encoding, end, true, end})) return Outcome::exceeded;
        } else {
            if (topOfDataSet) {
                noteTopLevel(start, valueStart - start, length, isPixelData);
                if (outOfOrder(tag)) return keptValue(tag, length);
            }
            if (topLevel && topLevel->copyable)
                return judgedValue(encoding, tag, vr, length, topOfDataSet);
            return value(tag, vr, length);
        }
        if (topOfDataSet) {
            noteTopLevel(start, valueStart - start, length, false);
            if (outOfOrder(tag)) topLevel->outOfOrder.push_back({tag, {}});
        }
        return Outcome::finished;
    }

    // Notes an element of the top level, and what keeps DCMTK from writing
    // the top-level element it belongs to as the file holds it.
    void judgeStored(const DcmTagKey& tag, const ElementHeader& header, std::uint64_t start,
                     bool top, bool isPixelData) {
        const bool defined = header.length != UndefinedLength;
        if (top) {
            if (topLevel->elements.size() >= TopLevel::MaxStoredElements) return notCopyable();
            topLevel->elements.push_back({tag, start});
            const Uint16 group = tag.getGroup();
            if (group < 0x0008 || tag.getElement() == 0x0000) return notCopyable();
            // DCMTK writes pixel data only in a form its transfer syntax allows.
            if (isPixelData && defined == encapsulated) return notCopyable();
            // It names compressed pixel data OB whatever the file named it.
            if (isPixelData && encapsulated && header.vr != EVR_OB) notAsIs();
        } else {
            if (isPixelData || tag.getElement() == 0x0000) notAsIs();
            // DCMTK keeps an item's elements in the order of their tags, and
            // one copy of each.
            Frame& level = stack_.back();
            const Uint32 key = Uint32{tag.getGroup()} << 16 | tag.getElement();
            if (level.anyTag && key <= level.highestTag) notAsIs();
            if (!level.anyTag || key > level.highestTag) level.highestTag = key;
            level.anyTag = true;
        }
        if (!header.vrAsDcmtkNamesIt || (defined && header.length % 2 != 0) ||
            (!defined && (header.vr == EVR_UN || header.vr == EVR_UNKNOWN))) {
            notAsIs();
        }
    }

    // A value skipped or read, and judged by what DCMTK does with it when it
    // writes it: DCMTK strips the padding of a text value before it pads it
    // to an even length again, and takes all white space out of a UID.
    Outcome judgedValue(const Encoding& encoding, const DcmTagKey& tag, DcmEVR vr, Uint32 length,
                        bool top) {
        const bool isPrivate = (tag.getGroup() & 1) != 0;
        if (!encoding.explicitVR && isPrivate && tag.getElement() >= 0x1000) {
            // DCMTK takes its VR from the private dictionary, by the private
            // creator of its block: known here of the top level only.
            if (!top) {
                notAsIs();
                return skipValue(length);
            }
            vr = privateVR(tag);
        }
        if (!isText(vr)) {
            if (length % valueSize(vr) != 0) notAsIs();
            return skipValue(length);
        }
        if (length > MaxJudgedText) {
            notAsIs();
            return skipValue(length);
        }
        text_.resize(length);
        if (!in_.read(text_.data(), length)) return Outcome::stopped;
        if (!textWrittenBack(vr, text_)) notAsIs();
        if (top && isPrivate && !encoding.explicitVR && tag.getElement() >= 0x0010 &&
            tag.getElement() <= 0x00FF) {
            // A private creator, as DCMTK compares it: up to a NUL, without
            // trailing spaces.
            std::string name = text_.substr(0, text_.find('\0'));
            name.erase(name.find_last_not_of(' ') + 1);
            creators_[Uint32{tag.getGroup()} << 8 | tag.getElement()] = std::move(name);
        }
        return Outcome::finished;
    }

    DcmEVR privateVR(const DcmTagKey& tag) const {
        const auto creator = creators_.find(Uint32{tag.getGroup()} << 8 | tag.getElement() >> 8);
        if (creator == creators_.end()) return EVR_UNKNOWN;
        return DcmTag(tag, creator->second.c_str()).getEVR();
    }

    static bool isText(DcmEVR vr) {
        switch (vr) {
            case EVR_AE:
            case EVR_AS:
            case EVR_CS:
            case EVR_DA:
            case EVR_DS:
            case EVR_DT:
            case EVR_IS:
            case EVR_LO:
            case EVR_LT:
            case EVR_PN:
            case EVR_SH:
            case EVR_ST:
            case EVR_TM:
            case EVR_UC:
            case EVR_UI:
            case EVR_UR:
            case EVR_UT:
                return true;
            default:
                return false;
        }
    }

    // The size of one value of a binary VR; 1 for bytes.
    static Uint32 valueSize(DcmEVR vr) {
        switch (vr) {
            case EVR_US:
            case EVR_SS:
            case EVR_xs:
            case EVR_OW:
            case EVR_lt:
                return 2;
            case EVR_UL:
            case EVR_SL:
            case EVR_FL:
            case EVR_AT:
            case EVR_OF:
            case EVR_OL:
                return 4;
            case EVR_FD:
            case EVR_OD:
            case EVR_SV:
            case EVR_UV:
            case EVR_OV:
                return 8;
            default:
                return 1;
        }
    }

    // Whether DCMTK writes the text value back as it is: no NUL in it (but
    // for the padding of a UID), a UID of digits and dots only, and no more
    // than the one padding character an odd length needs.
    static bool textWrittenBack(DcmEVR vr, const std::string& value) {
        if (value.empty()) return true;
        if (vr == EVR_UI) {
            const std::size_t digits = value.back() == '\0' ? value.size() - 1 : value.size();
            if (digits < value.size() && digits % 2 == 0) return false;
            return value.find_first_not_of("0123456789.") >= digits;
        }
        if (value.find('\0') != std::string::npos) return false;
        return value.size() < 2 || value[value.size() - 1] != ' ' || value[value.size() - 2] != ' ';
    }

    void noteNestedSopUid(const DcmTagKey& tag) {
        if (tag.getGroup() != 0x0008) return;
        std::optional<DcmTagKey>* holder = tag.getElement() == 0x0016 ? &topLevel->sopClassNestedIn
                                           : tag.getElement() == 0x0018
                                               ? &topLevel->sopInstanceNestedIn
                                               : nullptr;
        if (holder && !*holder) *holder = topLevel->elements.back().tag;
    }

    bool collecting() const {
        return topLevel && topLevel->copyable && !topLevel->elements.empty();
    }

    void notAsIs() {
        if (collecting()) topLevel->elements.back().asIs = false;
    }

    void addEdit(std::uint64_t position, StoredEdit::Kind kind) {
        if (!collecting()) return;
        if (topLevel->edits.size() >= TopLevel::MaxEdits) return notCopyable();
        topLevel->edits.push_back(
            {position, static_cast<std::uint32_t>(topLevel->elements.size() - 1), kind});
    }

    void notCopyable() {
        if (!topLevel) return;
        topLevel->copyable = false;
        std::vector<StoredElement>().swap(topLevel->elements);
        std::vector<StoredEdit>().swap(topLevel->edits);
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

    // Whether the top level's element comes after one with the same or a
    // higher tag; the highest so far is noted.
    bool outOfOrder(const DcmTagKey& tag) {
        if (!topLevel) return false;
        if (topLevel->highestTag && !(*topLevel->highestTag < tag)) return true;
        topLevel->highestTag = tag;
        return false;
    }

    // Notes an element out of order, with its value when it is short.
    Outcome keptValue(const DcmTagKey& tag, Uint32 length) {
        OutOfOrderElement kept{tag, {}};
        if (length > OutOfOrderElement::MaxValueKept) {
            topLevel->outOfOrder.push_back(std::move(kept));
            return skipValue(length);
        }
        kept.value.resize(length);
        if (!in_.read(kept.value.data(), length)) return Outcome::stopped;
        topLevel->outOfOrder.push_back(std::move(kept));
        return Outcome::finished;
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
    // Texts read for judging, up to this length; longer ones are not copied.
    static constexpr Uint32 MaxJudgedText = 64 * 1024;
    std::string text_;
    // The private creators of the top level (implicit VR), by group and block.
    std::map<Uint32, std::string> creators_;
};

}  // namespace

Outcome walkMetaHeader(Input& in, Budget& budget, const Encoding& encoding, std::uint64_t end,
                       std::vector<std::string>& named) {
    Walker walker(in, budget);
    walker.transferSyntaxes = &named;
    return walker.walk({Kind::meta, encoding, end});
}

DataSetReading readDataSet(DcmInputStream& stream, Input& in, E_TransferSyntax xfer, Budget& budget,
                           bool withTopLevel, bool forCopy) {
    DataSetReading reading;
    reading.topLevel.copyable = forCopy;
    Walker walker(in, budget);
    if (withTopLevel) walker.topLevel = &reading.topLevel;
    walker.encapsulated = DcmXfer(xfer).isEncapsulated();
    switch (DcmXfer(xfer).getStreamCompression()) {
        case ESC_none:
            break;
        case ESC_zlib:
            if (stream.installCompressionFilter(ESC_zlib).bad()) return reading;
            walker.inflatedFrom = in.position();
            break;
        default:
            return reading;  // DCMTK cannot read it either
    }
    reading.outcome = walker.walk({Kind::dataSet, encodingOf(xfer)});
    reading.endedAtFileEnd = walker.endedAtFileEnd;
    reading.valuePastEnd = reading.outcome == Outcome::stopped && walker.valuePastEnd;
    reading.dataEnded = walker.dataEnded;
    return reading;
}

}  // namespace obscurion::scan
