// A bounded look at the structure of a DICOM file before DCMTK parses it.
// DCMTK reads nested sequences by recursion, one level of the call stack per
// level of nesting, and keeps every element and item of a file in memory at
// once: a crafted file of a few kilobytes can overflow the stack, one of a few
// megabytes can take gigabytes. The scan walks the same structure with a
// loop and a budget, so that such a file is refused instead of loaded.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The budget of one file, far above anything real files hold: real files
// nest sequences a few levels deep, and even large multi-frame files hold a
// few hundred thousand elements. DCMTK takes about 250 bytes of memory for
// each element or item and about 1.5 KiB of stack for each level of nesting.
inline constexpr int MaxNestingDepth = 64;
inline constexpr std::uint64_t MaxElements = 2'000'000;
inline constexpr std::uint64_t MaxItems = 1'000'000;
// A value of a deflated data set is taken into memory by DCMTK at the
// length it claims before it is read: a claim above this that the data does
// not hold is refused first.
inline constexpr std::uint64_t LargeClaim = std::uint64_t{16} << 20;
// A deflated data set is inflated whole into memory by DCMTK.
inline constexpr std::uint64_t MaxInflatedBytes = std::uint64_t{1} << 30;

struct StructureLimits {
    int nestingDepth = MaxNestingDepth;              // sequences within sequences
    std::uint64_t elements = MaxElements;            // data elements, at every level
    std::uint64_t items = MaxItems;                  // sequence items and pixel fragments
    std::uint64_t inflatedBytes = MaxInflatedBytes;  // of a deflated data set
};

// The pixel data of the top level of the data set, when it is the last thing
// in the file: its value, defined in length, ends exactly where the file ends.
struct TrailingPixelData {
    std::uint64_t offset = 0;  // where its header starts in the file
    std::uint64_t length = 0;  // header and value
};

// An element of the data set's top level that follows one with the same or a
// higher tag. DCMTK keeps only the first copy of a tag, so a reader of the
// loaded data set never sees a later one.
struct OutOfOrderElement {
    DcmTagKey tag;
    // Its value bytes as the file holds them, when they are few (up to
    // MaxValueKept); empty otherwise.
    std::string value;
    static constexpr std::uint32_t MaxValueKept = 64;
};

// An element of the data set's top level as the file stores it.
struct StoredElement {
    DcmTagKey tag;
    std::uint64_t offset = 0;  // where its tag starts in the file
    // DCMTK writes it back byte for byte, with saveFile's defaults, but for
    // its edits: lengths are even, texts padded as DCMTK pads them, VRs are
    // named as DCMTK names them, and nothing within is a group length or
    // pixel data.
    bool asIs = true;
};

// A change of a few bytes that turns a top-level element as the file stores
// it into what DCMTK writes of it: sequences and items of defined length get
// an undefined length and a delimiter, delimiters a length of zero.
struct StoredEdit {
    enum Kind : std::uint8_t {
        undefinedLength,  // the four bytes at `position` become FFFFFFFF
        zeroLength,       // the four bytes at `position` become zero
        itemEnd,          // an item delimiter goes in at `position`
        sequenceEnd,      // a sequence delimiter goes in at `position`
    };
    std::uint64_t position = 0;
    std::uint32_t element = 0;  // which stored element it belongs to
    Kind kind = undefinedLength;
};

struct StructureScan {
    // Which limit the file passes, e.g. "nesting depth over 64"; empty when
    // it stays within all of them (or cannot be read: the verdict on a
    // damaged file is DCMTK's).
    std::string exceeded;
    // The encoding in which the data set was read, as DCMTK reads it.
    E_TransferSyntax dataSetXfer = EXS_Unknown;
    std::optional<TrailingPixelData> trailingPixelData;
    // The inflated data of a deflated data set ends inside a value that
    // claims more than LargeClaim bytes: properly (inflatedDataEnded) or cut.
    // DCMTK fails on such a file too, but only after it has taken the
    // claimed length, up to 4 GiB, into memory.
    bool valuePastInflatedEnd = false;
    bool inflatedDataEnded = false;
    // DCMTK reads the file in one reading to its end: uncompressed, with no
    // doubt about the encoding, the data set ending with the file right
    // after an element, nothing cut. Such a file parses alike from memory.
    bool complete = false;
    // Of the reading DCMTK makes first.
    std::vector<OutOfOrderElement> outOfOrder;
    // The top level of a complete file, in order, when DCMTK would write
    // its elements one by one as they stand or each on its own (see
    // TopLevel::copyable); empty otherwise.
    std::vector<StoredElement> stored;
    std::vector<StoredEdit> edits;  // of the stored elements, in the file's order
    // With `stored`: the stored elements that hold, nested within them, the
    // first SOP Class UID and the first SOP Instance UID below the top
    // level, which DCMTK's meta header may take (see DirectCopy.cpp).
    std::optional<DcmTagKey> sopClassNestedIn;
    std::optional<DcmTagKey> sopInstanceNestedIn;
    std::uint64_t dataSetStart = 0;  // where the data set starts in the file
};

// Reads the file through DCMTK's own file stream (and its inflation of a
// deflated data set), the way DCMTK's loadFile finds its preamble, meta
// header, transfer syntax and elements, never holding more than one header in
// memory. The limits are taken as they are given. With `forCopy` it notes
// the top level's elements for a writer that copies them (`stored`).
StructureScan scanStructure(const std::string& fileName, const StructureLimits& limits = {},
                            bool forCopy = false);
// The same over the bytes of a file read into memory.
StructureScan scanStructureOf(std::string_view bytes, const StructureLimits& limits = {},
                              bool forCopy = false);

// Whether `element`, the bytes of one data element of a data set's top
// level in `xfer`, is in the form DCMTK writes it back in: it reads as one
// element that ends where the bytes end, DCMTK would write it as it stands,
// and nothing in it needs an edit.
bool inDcmtkForm(std::string_view element, E_TransferSyntax xfer);

namespace obscurion::platform {
class SourceFile;
}
// The same over an opened source, read through its opening.
StructureScan scanStructureOf(const obscurion::platform::SourceFile& source,
                              const StructureLimits& limits = {}, bool forCopy = false);

namespace obscurion::scan {
class Budget;
}

// The data sets that values of one file hold (sequences stored as UN, which
// DCMTK leaves unparsed), walked DCMTK's way before DCMTK parses them, all
// against one budget: together they hold no more than one file may, and
// each nests no deeper than a file may.
class ValueDataSets {
  public:
    explicit ValueDataSets(const StructureLimits& limits = {});
    ~ValueDataSets();
    ValueDataSets(const ValueDataSets&) = delete;
    ValueDataSets& operator=(const ValueDataSets&) = delete;

    // Whether DCMTK may parse `bytes`, a data set in `xfer` without preamble
    // or meta header: it stays within what is left of the budget, and DCMTK
    // reads it to its end.
    bool admit(std::string_view bytes, E_TransferSyntax xfer);

  private:
    std::unique_ptr<obscurion::scan::Budget> budget_;
};
