// The structure scan's walk through the nested levels of a meta header or a
// data set, with an explicit stack instead of recursion, in the order and by
// the rules DCMTK reads them, counting against a budget.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ScanBudget.h"
#include "ScanInput.h"
#include "StructureScan.h"

namespace obscurion::scan {

enum class Outcome {
    finished,  // the level ended as DCMTK ends it
    stopped,   // DCMTK fails here (or the data ends inside a structure)
    exceeded,  // a limit is passed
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
    // Elements whose tag is not above every tag before them: a second copy
    // of an element, which DCMTK drops without a word, or one out of order.
    std::vector<OutOfOrderElement> outOfOrder;
    std::optional<DcmTagKey> highestTag;

    // Where each element starts, and whether DCMTK writes it back exactly
    // as the file holds it, when `copyable` (see StoredElement).
    std::vector<StoredElement> elements;
    std::vector<StoredEdit> edits;
    // Nothing at this level keeps DCMTK from writing its elements one by one,
    // each either as the file holds it or as DCMTK encodes it alone: no
    // group length (which counts its neighbours), no command or meta group,
    // pixel data that fits the transfer syntax, and at most
    // MaxStoredElements elements.
    bool copyable = true;
    // The elements that hold, nested within them, the first SOP Class UID
    // and the first SOP Instance UID below the top level: DCMTK's meta
    // header takes the first of each it finds, in element order and into
    // sequences (noted with `elements`).
    std::optional<DcmTagKey> sopClassNestedIn;
    std::optional<DcmTagKey> sopInstanceNestedIn;
    static constexpr std::size_t MaxStoredElements = 65536;
    static constexpr std::size_t MaxEdits = 65536;
};

// The meta header from where `in` stands, in `encoding`, up to `end` (with
// NoEnd: while elements of group 0002 follow). `named` receives the first
// few values of the transfer syntax UID.
Outcome walkMetaHeader(Input& in, Budget& budget, const Encoding& encoding, std::uint64_t end,
                       std::vector<std::string>& named);

struct DataSetReading {
    Outcome outcome = Outcome::stopped;
    TopLevel topLevel;  // when asked for
    // The top level ended with the data, right after an element.
    bool endedAtFileEnd = false;
    // DCMTK stops in inflated data that ended inside a value claiming more
    // than LargeClaim bytes: properly (dataEnded) or cut.
    bool valuePastEnd = false;
    bool dataEnded = false;
};

// One reading of the data set, from where `in` (over `stream`) stands, in
// one transfer syntax (through DCMTK's inflation when it is deflated); with
// `forCopy` the top level's elements are noted (TopLevel::elements).
DataSetReading readDataSet(DcmInputStream& stream, Input& in, E_TransferSyntax xfer, Budget& budget,
                           bool withTopLevel, bool forCopy = false);

}  // namespace obscurion::scan
