#include "DirectCopy.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstring>

#include "Conditions.h"
#include "FileWriting.h"
#include "MemoryStream.h"

using obscurion::platform::SourceFile;

namespace {

// A value longer than this ends the head of a larger file: it is copied in
// the kernel rather than read.
constexpr std::uint64_t LargeValue = 64 * 1024;
// At most this much of a file is held in memory until its output is
// written, and parsed: files wait for their turn in numbers, so what each
// holds counts many times over.
constexpr std::uint64_t MaxHead = 256 * 1024;
constexpr std::uint64_t MaxParsed = std::uint64_t{1} << 20;

// Where stored element `i` ends: where the next one starts, the last one
// where the file ends.
std::uint64_t endOf(const std::vector<StoredElement>& stored, std::size_t i, std::uint64_t size) {
    return i + 1 < stored.size() ? stored[i + 1].offset : size;
}

Uint32 little32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return Uint32{b[0]} | Uint32{b[1]} << 8 | Uint32{b[2]} << 16 | Uint32{b[3]} << 24;
}

// Whether the parse holds the chosen elements, and nothing else, in the
// encoding the scan found.
bool parsedAsScanned(DcmFileFormat& fileFormat, const StructureScan& scan,
                     const DirectSource& direct) {
    DcmDataset& dataset = *fileFormat.getDataset();
    if (dataset.getOriginalXfer() != scan.dataSetXfer) return false;
    DcmObject* object = dataset.nextInContainer(nullptr);
    for (std::size_t i = 0; i < direct.stored.size(); ++i) {
        if (!direct.parsed[i]) continue;
        if (!object || !(object->getTag() == direct.stored[i].tag)) return false;
        object = dataset.nextInContainer(object);
    }
    return object == nullptr;
}

// DCMTK's meta header takes its SOP Class and Instance UIDs from the first
// it finds in the data set, in element order and into sequences; the parse
// holds the top level's alone. Whether the first of each is the top level's
// (or there is none at all).
bool metaUidsFromTopLevel(const StructureScan& scan) {
    auto fromTop = [&](const std::optional<DcmTagKey>& nestedIn, const DcmTagKey& tag) {
        if (!nestedIn) return true;
        const bool atTop = std::any_of(scan.stored.begin(), scan.stored.end(),
                                       [&](const StoredElement& e) { return e.tag == tag; });
        return atTop && !(*nestedIn < tag);
    };
    return fromTop(scan.sopClassNestedIn, DcmTagKey(0x0008, 0x0016)) &&
           fromTop(scan.sopInstanceNestedIn, DcmTagKey(0x0008, 0x0018));
}

}  // namespace

void appendEdited(std::string_view bytes, std::uint64_t offset, const StoredEdit* edits,
                  std::size_t count, std::string& out) {
    static const char undefined[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    static const char zero[4] = {0, 0, 0, 0};
    static const char itemEnd[8] = {'\xFE', '\xFF', '\x0D', '\xE0', 0, 0, 0, 0};
    static const char sequenceEnd[8] = {'\xFE', '\xFF', '\xDD', '\xE0', 0, 0, 0, 0};
    std::size_t from = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(edits[i].position - offset);
        out.append(bytes.substr(from, at - from));
        from = at;
        switch (edits[i].kind) {
            case StoredEdit::undefinedLength:
                out.append(undefined, 4);
                from += 4;
                break;
            case StoredEdit::zeroLength:
                out.append(zero, 4);
                from += 4;
                break;
            case StoredEdit::itemEnd:
                out.append(itemEnd, 8);
                break;
            case StoredEdit::sequenceEnd:
                out.append(sequenceEnd, 8);
                break;
        }
    }
    out.append(bytes.substr(from));
}

bool loadForDirectCopy(const SourceFile& source, std::string& bytes, const StructureScan& scan,
                       const std::vector<DcmTagKey>& wanted, DcmFileFormat& fileFormat,
                       DirectSource& direct) {
    const std::vector<StoredElement>& stored = scan.stored;
    if (stored.empty() || scan.dataSetStart > MaxHead || !metaUidsFromTopLevel(scan)) return false;
    const bool whole = !bytes.empty();
    const std::uint64_t size = whole ? bytes.size() : source.size();
    const bool explicitVR = DcmXfer(scan.dataSetXfer).isExplicitVR();

    // Of a larger file, what lies before its first large value is read.
    std::uint64_t headEnd = size;
    if (!whole) {
        headEnd = scan.dataSetStart;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const std::uint64_t end = endOf(stored, i, size);
            if (end - stored[i].offset > LargeValue || end > MaxHead) break;
            headEnd = end;
        }
    }

    // What DCMTK must parse: what the run reads or changes, what DCMTK would
    // not write back as it stands, and what would need edits beyond the head.
    std::vector<bool> parsed(stored.size(), false);
    for (const StoredEdit& edit : scan.edits) {
        if (endOf(stored, edit.element, size) > headEnd) parsed[edit.element] = true;
    }
    std::uint64_t parsedBytes = 0;
    // `encoded`: by DCMTK, differing from the file's bytes. Read alone, a
    // private element in implicit VR would lack its private creator, and
    // might be read as another VR: one that must be encoded is not parsed.
    auto parse = [&](std::size_t i, bool encoded) {
        const DcmTagKey& tag = stored[i].tag;
        if (encoded && !explicitVR && (tag.getGroup() & 1)) return false;
        parsed[i] = true;
        parsedBytes += endOf(stored, i, size) - stored[i].offset;
        return true;
    };
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const DcmTagKey& tag = stored[i].tag;
        if (!parsed[i] && stored[i].asIs && !std::binary_search(wanted.begin(), wanted.end(), tag))
            continue;
        if (!parse(i, !stored[i].asIs || parsed[i])) return false;
    }
    if (parsedBytes > MaxParsed) return false;

    std::string head;
    if (whole) {
        head.swap(bytes);
    } else if (!source.readRange(0, static_cast<std::size_t>(headEnd), head)) {
        return false;
    }
    auto giveUp = [&] {
        if (whole) bytes.swap(head);
        fileFormat.clear();
        return false;
    };

    // A net under the scan's judgement: an element copied with edits must
    // read, edited, as one element in the form DCMTK writes, ending where
    // it ends; one that does not is left to DCMTK.
    std::string edited;
    for (std::size_t e = 0; e < scan.edits.size();) {
        const std::uint32_t element = scan.edits[e].element;
        std::size_t last = e;
        while (last < scan.edits.size() && scan.edits[last].element == element) ++last;
        if (!parsed[element]) {
            const std::uint64_t start = stored[element].offset;
            const std::uint64_t end = endOf(stored, element, size);
            edited.clear();
            appendEdited(std::string_view(head).substr(static_cast<std::size_t>(start),
                                                       static_cast<std::size_t>(end - start)),
                         start, &scan.edits[e], last - e, edited);
            if (!inDcmtkForm(edited, scan.dataSetXfer) && !parse(element, true)) return giveUp();
        }
        e = last;
    }
    if (parsedBytes > MaxParsed) return giveUp();

    // The meta header as the file holds it, and the chosen elements.
    std::string chosen;
    chosen.reserve(static_cast<std::size_t>(scan.dataSetStart + parsedBytes));
    chosen.append(head, 0, static_cast<std::size_t>(scan.dataSetStart));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!parsed[i]) continue;
        const std::uint64_t start = stored[i].offset;
        const std::uint64_t end = endOf(stored, i, size);
        if (end <= head.size()) {
            chosen.append(head, static_cast<std::size_t>(start),
                          static_cast<std::size_t>(end - start));
        } else if (!source.readRange(start, static_cast<std::size_t>(end - start), chosen)) {
            return giveUp();
        }
    }
    OFCondition status = fileFormat.clear();
    if (status.good()) {
        MemoryInputStream stream(chosen);
        fileFormat.transferInit();
        status = fileFormat.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
        fileFormat.transferEnd();
    }
    direct.stored = stored;
    for (const StoredEdit& edit : scan.edits) {
        if (!parsed[edit.element]) direct.edits.push_back(edit);
    }
    direct.parsed = std::move(parsed);
    if (status.bad() || !parsedAsScanned(fileFormat, scan, direct)) return giveUp();
    direct.head = std::move(head);
    direct.parsedBytes = parsedBytes;
    direct.size = size;
    direct.descriptor = source.descriptor();
    return true;
}

OFCondition writeDirectCopy(DcmFileFormat& fileFormat, const DirectSource& direct,
                            const std::string& sourceName, std::FILE* file,
                            std::vector<char>& buffer) {
    std::string encoded;
    // DCMTK hands its output over in pieces of a few bytes.
    encoded.reserve(std::min<std::size_t>(direct.head.size() + 1024, std::size_t{1} << 16));
    {
        StringOutputStream stream(encoded);
        const OFCondition written = encodeAsSaveFile(fileFormat, stream);
        if (written.bad()) return written;
    }
    // DCMTK writes a preamble, "DICM" and a meta header that its group
    // length opens.
    const OFCondition notEncoded = failed("The output could not be encoded.");
    if (encoded.size() < 144 || encoded.compare(128, 4, "DICM") != 0 ||
        std::memcmp(encoded.data() + 132, "\x02\x00\x00\x00UL\x04\x00", 8) != 0) {
        return notEncoded;
    }
    const std::uint64_t metaEnd = std::uint64_t{144} + little32(encoded.data() + 140);

    // Where each parsed element is in what DCMTK wrote.
    struct Encoded {
        DcmTagKey tag;
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<Encoded> pieces;
    DcmDataset& dataset = *fileFormat.getDataset();
    pieces.reserve(dataset.card());
    const E_TransferSyntax xfer = dataset.getOriginalXfer();
    std::uint64_t at = metaEnd;
    for (DcmObject* object = dataset.nextInContainer(nullptr); object;
         object = dataset.nextInContainer(object)) {
        const std::uint64_t length = object->calcElementLength(xfer, EET_UndefinedLength);
        pieces.push_back({object->getTag(), at, length});
        at += length;
    }
    if (at != encoded.size()) return notEncoded;

    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    const std::string& head = direct.head;
    bool good = true;
    auto put = [&](const char* data, std::uint64_t length) {
        good = good && std::fwrite(data, 1, static_cast<std::size_t>(length), file) == length;
    };
    // A run of the file's bytes: from its head where it holds them.
    std::uint64_t runStart = 0;
    std::uint64_t runEnd = 0;
    auto copyRun = [&] {
        const std::uint64_t inHead = std::min<std::uint64_t>(runEnd, head.size());
        if (runStart < inHead) put(head.data() + runStart, inHead - runStart);
        const std::uint64_t from = std::max(runStart, inHead);
        if (good && from < runEnd) {
            good = direct.descriptor >= 0 ? obscurion::platform::appendFileRange(
                                                direct.descriptor, from, runEnd - from, file)
                                          : obscurion::platform::appendFileRange(
                                                sourceName, from, runEnd - from, file);
        }
        runStart = runEnd = 0;
    };

    put(encoded.data(), metaEnd);
    std::size_t next = 0;
    auto putPiece = [&] {
        copyRun();
        put(encoded.data() + pieces[next].offset, pieces[next].length);
        ++next;
    };
    // An element with edits, from the head: its bytes, changed where they say.
    std::size_t nextEdit = 0;
    const std::vector<StoredEdit>& edits = direct.edits;
    std::string edited;
    auto putEdited = [&](std::size_t element, std::uint64_t from, std::uint64_t to) {
        std::size_t last = nextEdit;
        while (last < edits.size() && edits[last].element == element) ++last;
        edited.clear();
        appendEdited(std::string_view(head).substr(static_cast<std::size_t>(from),
                                                   static_cast<std::size_t>(to - from)),
                     from, edits.data() + nextEdit, last - nextEdit, edited);
        nextEdit = last;
        put(edited.data(), edited.size());
    };
    const std::vector<StoredElement>& stored = direct.stored;
    for (std::size_t i = 0; i < stored.size() && good; ++i) {
        if (direct.parsed[i]) continue;
        while (next < pieces.size() && pieces[next].tag < stored[i].tag) putPiece();
        if (next < pieces.size() && pieces[next].tag == stored[i].tag) return notEncoded;
        const std::uint64_t end = endOf(stored, i, direct.size);
        if (nextEdit < edits.size() && edits[nextEdit].element == i) {
            copyRun();
            putEdited(i, stored[i].offset, end);
            continue;
        }
        if (runEnd != stored[i].offset) {
            copyRun();
            runStart = stored[i].offset;
        }
        runEnd = end;
    }
    copyRun();
    while (next < pieces.size() && good) putPiece();
    if (!good || std::fflush(file) != 0 || std::ferror(file))
        return failed("The output could not be written.");
    return EC_Normal;
}
