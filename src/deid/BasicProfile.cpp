#include "BasicProfile.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "CodedConcepts.h"
#include "DictionaryVr.h"
#include "TagDictionary.h"
#include "UidMapper.h"
#include "ValueText.h"

namespace {

constexpr std::string_view builtInTable =
#include "BasicProfileTable.inc"
    ;

Uint32 key(const DcmTagKey& tag) {
    return (static_cast<Uint32>(tag.getGroup()) << 16) | tag.getElement();
}

// Parses four hex digits, where "X" stands for any digit; answers the value
// and the mask of the digits that must match.
bool parseHalf(std::string_view text, Uint16& value, Uint16& mask) {
    if (text.size() != 4) return false;
    value = 0;
    mask = 0;
    for (char c : text) {
        value <<= 4;
        mask <<= 4;
        if (c == 'X' || c == 'x') continue;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        value |= static_cast<Uint16>(digit);
        mask |= 0xF;
    }
    return true;
}

bool isAmbiguous(DcmEVR vr) {
    switch (vr) {
        case EVR_ox:
        case EVR_xs:
        case EVR_lt:
        case EVR_px:
        case EVR_up:
        case EVR_na:
        case EVR_UNKNOWN:
        case EVR_UNKNOWN2B:
            return true;
        default:
            return false;
    }
}

// The VR a new value is written with: the dictionary's, unless it has none
// that is certain; then the element's own.
DcmEVR targetVr(const DcmElement& element) {
    const DcmEVR dictionary = DcmTag(element.getTag().getXTag()).getEVR();
    if (!isAmbiguous(dictionary) && dictionary != EVR_UN) return dictionary;
    return const_cast<DcmElement&>(element).ident();
}

}  // namespace

std::string dummyValue(DcmEVR vr) {
    switch (vr) {
        case EVR_DA:
            return "19000101";
        case EVR_TM:
            return "000000";
        case EVR_DT:
            return "19000101000000";
        case EVR_AS:
            return "000Y";
        case EVR_CS:
        case EVR_AE:
            return "ANONYMIZED";
        case EVR_IS:
        case EVR_DS:
        case EVR_US:
        case EVR_SS:
        case EVR_UL:
        case EVR_SL:
        case EVR_UV:
        case EVR_SV:
        case EVR_FL:
        case EVR_FD:
            return "0";
        case EVR_AT:
            return "(0000,0000)";
        case EVR_OB:
        case EVR_OW:
        case EVR_OF:
        case EVR_OD:
        case EVR_OL:
        case EVR_OV:
        case EVR_UN:
            return "0";
        default:
            return "Anonymized";
    }
}

bool isIdentifyingTextVr(DcmEVR vr) {
    switch (vr) {
        case EVR_PN:
        case EVR_LO:
        case EVR_SH:
        case EVR_LT:
        case EVR_ST:
        case EVR_UT:
        case EVR_UC:
        case EVR_UI:
            return true;
        default:
            return false;
    }
}

std::optional<ProfileCodes> parseProfileCodes(std::string_view text) {
    static constexpr struct {
        std::string_view text;
        ProfileCodes codes;
    } known[] = {
        {"K", ProfileCodes::K},       {"C", ProfileCodes::C},        {"X", ProfileCodes::X},
        {"Z", ProfileCodes::Z},       {"D", ProfileCodes::D},        {"U", ProfileCodes::U},
        {"X/Z", ProfileCodes::XZ},    {"X/D", ProfileCodes::XD},     {"Z/D", ProfileCodes::ZD},
        {"X/Z/D", ProfileCodes::XZD}, {"X/Z/U*", ProfileCodes::XZU},
    };
    for (const auto& k : known) {
        if (k.text == text) return k.codes;
    }
    return std::nullopt;
}

const BasicProfileTable& BasicProfileTable::builtIn() {
    static const BasicProfileTable table = [] {
        BasicProfileTable read(builtInTable);
        if (read.rejected() > 0 || read.rows() == 0) {
            throw std::logic_error("The built-in de-identification table has " +
                                   std::to_string(read.rejected()) + " rows that cannot be read.");
        }
        // The profile removes every private element, as the table says.
        if (read.privateCodes() != ProfileCodes::X) {
            throw std::logic_error(
                "The built-in de-identification table does not remove private attributes.");
        }
        return read;
    }();
    return table;
}

BasicProfileTable::BasicProfileTable(std::string_view tsv) {
    std::size_t tagColumn = SIZE_MAX;
    std::size_t actionColumn = SIZE_MAX;
    deid::forEachTableRow(
        tsv,
        [&](const std::vector<std::string_view>& names) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i] == "tag") tagColumn = i;
                if (names[i] == "basic_profile") actionColumn = i;
            }
        },
        [&](const std::vector<std::string_view>& fields) {
            // Without its columns, or with fewer fields than they need, a row
            // cannot be read.
            if (fields.size() <= std::max(tagColumn, actionColumn)) {
                ++rejected_;
                return;
            }
            const std::string_view tag = fields[tagColumn];
            const std::optional<ProfileCodes> codes = parseProfileCodes(fields[actionColumn]);
            if (codes && tag == PrivateAttributesRow) {
                privateCodes_ = codes;
                return;
            }
            Pattern p{};
            // "(gggg,eeee)"
            if (!codes || tag.size() != 11 || tag[0] != '(' || tag[5] != ',' || tag[10] != ')' ||
                !parseHalf(tag.substr(1, 4), p.group, p.groupMask) ||
                !parseHalf(tag.substr(6, 4), p.element, p.elementMask)) {
                ++rejected_;
                return;
            }
            p.codes = *codes;
            if (p.groupMask == 0xFFFF && p.elementMask == 0xFFFF) {
                exact_[key(DcmTagKey(p.group, p.element))] = p.codes;
            } else {
                patterns_.push_back(p);
            }
        });
}

std::optional<ProfileCodes> BasicProfileTable::codesFor(const DcmTagKey& tag) const {
    if (const auto it = exact_.find(key(tag)); it != exact_.end()) return it->second;
    for (const Pattern& p : patterns_) {
        if ((tag.getGroup() & p.groupMask) == p.group &&
            (tag.getElement() & p.elementMask) == p.element) {
            return p.codes;
        }
    }
    return std::nullopt;
}

std::optional<ProfileAction> BasicProfileTable::actionFor(const DcmTagKey& tag) const {
    const std::optional<ProfileCodes> codes = codesFor(tag);
    if (!codes) return std::nullopt;
    // Where the table offers a choice, the first of U, D, Z and X that it
    // allows, at every depth: a new UID keeps a reference resolvable, a dummy
    // keeps a required attribute present and says no more than its absence
    // would, an empty value keeps one that must be there, even empty.
    using C = ProfileCodes;
    switch (*codes) {
        case C::K:
            return std::nullopt;
        case C::X:
            return ProfileAction::Remove;
        case C::Z:
        case C::XZ:
        case C::C:
            return ProfileAction::Empty;
        case C::D:
        case C::XD:
        case C::ZD:
        case C::XZD:
            return ProfileAction::Dummy;
        case C::U:
        case C::XZU:
            return ProfileAction::NewUid;
    }
    return std::nullopt;
}

ProfileApplier::ProfileApplier(const BasicProfileTable& table, UidMapper& uids,
                               std::set<DcmTagKey> keepAtTopLevel,
                               std::optional<DateShifting> dates)
    : table_(table), uids_(uids), keep_(std::move(keepAtTopLevel)), dates_(std::move(dates)) {}

void ProfileApplier::apply(DcmItem& dataset) {
    byteOrder_ = deid::fileByteOrder(&dataset);
    applyToItem(dataset, true, false);
    markDeidentified(dataset);
    if (dates_) markDatesShifted(dataset);
}

namespace {

// The elements of an item, taken out of it in order and put back in order
// when done: DCMTK keeps them in a list that it walks from the start to find
// an element by position and from the end to insert one, so removing,
// replacing or visiting them one by one in place would take time of the
// square of their number. The elements still held are deleted when the
// item does not get them back (an exception on the way).
class TakenElements {
  public:
    explicit TakenElements(DcmItem& item) : item_(item) {
        elements_.reserve(item.card());
        // The first of a list is found without a walk.
        while (DcmElement* element = item.remove(0UL)) elements_.push_back(element);
    }
    ~TakenElements() {
        for (DcmElement* element : elements_) delete element;
    }
    TakenElements(const TakenElements&) = delete;
    TakenElements& operator=(const TakenElements&) = delete;

    std::vector<DcmElement*>& elements() { return elements_; }

    // Gives the item back the elements that are left, in their order: each
    // one follows the last, where DCMTK inserts without a walk.
    void putBack() {
        for (DcmElement*& element : elements_) {
            if (!element) continue;
            if (item_.insert(element).bad()) delete element;
            element = nullptr;
        }
    }

  private:
    DcmItem& item_;
    std::vector<DcmElement*> elements_;
};

}  // namespace

namespace {

// Values that can name or describe someone, or say when: what an
// identification sequence's dummies replace. Coded strings, numbers and
// UIDs stay: they hold the structure (a graphic layer's name, coordinates,
// a class UID) and no one's identity.
bool takesDummyInIdentification(DcmEVR vr) {
    return (isIdentifyingTextVr(vr) && vr != EVR_UI) || vr == EVR_AE || vr == EVR_DA ||
           vr == EVR_DT || vr == EVR_TM;
}

bool isOverlayGroup(Uint16 group) { return group >= 0x6000 && group <= 0x601E && group % 2 == 0; }

// The table's action, where the modules that hold the attribute need
// another. A presentation state's creation date and time are Type 1 (so in
// a structured display): removed, the object would be invalid, and a dummy
// says no more than the absence would. A reference to the study is Type 3
// at the top level (General Study), where an empty one goes whole; in a
// request's item, where it is Type 2, it stays without items.
std::optional<ProfileAction> asModulesNeed(const DcmTagKey& tag,
                                           std::optional<ProfileAction> action, bool topLevel) {
    if (action == ProfileAction::Remove &&
        (tag == DCM_PresentationCreationDate || tag == DCM_PresentationCreationTime)) {
        return ProfileAction::Dummy;
    }
    if (action == ProfileAction::Empty && topLevel && tag == DCM_ReferencedStudySequence) {
        return ProfileAction::Remove;
    }
    return action;
}

// The time of birth says nothing of an interval: with the birth date moved
// back it would still narrow down who the patient is, and the table
// removes it whatever the dates become.
bool staysWithShiftedDates(const DcmTagKey& tag) { return tag != DCM_PatientBirthTime; }

}  // namespace

void ProfileApplier::applyToItem(DcmItem& item, bool topLevel, bool dummies) {
    const bool vocabulary = dummies && deid::holdsStandardCode(item);
    TakenElements taken(item);
    // An overlay whose data goes goes whole: its rows, columns and origin
    // without the data would describe nothing, and no reader could take it.
    std::set<Uint16> overlaysRemoved;
    for (DcmElement* element : taken.elements()) {
        const DcmTagKey tag = element->getTag().getXTag();
        if (isOverlayGroup(tag.getGroup()) && tag.getElement() == 0x3000 &&
            table_.actionFor(tag) == ProfileAction::Remove) {
            overlaysRemoved.insert(tag.getGroup());
        }
    }
    for (DcmElement*& element : taken.elements()) {
        const DcmTagKey tag = element->getTag().getXTag();
        if (tag.isPrivate()) {
            delete element;
            element = nullptr;
            ++counts_.privateRemoved;
            continue;
        }
        // Nobody can say what an attribute unknown to the dictionary holds:
        // names and IDs, as far as anyone knows.
        if ((tag.getElement() != 0 && !isKnownTag(tag)) || overlaysRemoved.count(tag.getGroup())) {
            delete element;
            element = nullptr;
            ++counts_.removed;
            continue;
        }
        const bool keep = topLevel && keep_.count(tag);
        const auto action =
            keep ? std::nullopt : asModulesNeed(tag, table_.actionFor(tag), topLevel);
        if ((action != ProfileAction::Remove || (dates_ && holdsDateOrTime(tag))) &&
            !deid::hasDictionaryVR(*element)) {
            element = asDictionaryVR(element);
            if (!element) continue;
        }
        if (keep ||
            (dates_ && staysWithShiftedDates(tag) && keepShifted(*element, *dates_, topLevel))) {
            continue;
        }
        if (action) {
            element = treat(element, *action, dummies);
            continue;
        }
        if (element->ident() == EVR_SQ) {
            applyToItems(*static_cast<DcmSequenceOfItems*>(element), dummies);
            continue;
        }
        // A UID the table does not list may still be another file's
        // instance, series or frame of reference: kept, it would link the
        // output to its source. It gets the new UID it gets everywhere else.
        if (element->ident() == EVR_UI) {
            newUids(*element);
            continue;
        }
        if (dummies && takesDummyInIdentification(element->ident()) &&
            !(vocabulary && deid::isCodeAttribute(tag))) {
            element = treat(element, ProfileAction::Dummy, dummies);
        }
    }
    taken.putBack();
}

void ProfileApplier::applyToItems(DcmSequenceOfItems& sequence, bool dummies) {
    // Item after item through the sequence's own cursor: finding an item by
    // its position walks the list from its start.
    for (DcmObject* nested = sequence.nextInContainer(nullptr); nested;
         nested = sequence.nextInContainer(nested)) {
        applyToItem(*static_cast<DcmItem*>(nested), false, dummies);
    }
}

DcmElement* ProfileApplier::asDictionaryVR(DcmElement* element) {
    std::unique_ptr<DcmElement> read =
        deid::readAsDictionaryVR(*element, byteOrder_, &sequencesStoredAsUn_);
    delete element;
    // What cannot be read cannot be shown to be clean.
    if (!read) ++counts_.removed;
    return read.release();
}

void ProfileApplier::newUids(DcmElement& element) {
    OFString original;
    if (element.getOFStringArray(original).bad()) return;
    const std::string value = uids_.mapEach(std::string_view(original.c_str(), original.length()));
    // The element has the dictionary's VR already: its new value replaces
    // every byte of the old one.
    if (value == original.c_str()) return;
    element.putString(value.c_str());
    ++counts_.uids;
}

DcmElement* ProfileApplier::treat(DcmElement* element, ProfileAction action, bool dummies) {
    const DcmTagKey tag = element->getTag().getXTag();
    // A UID's dummy is a new UID: no other value is valid there.
    if (action == ProfileAction::Dummy && targetVr(*element) == EVR_UI) {
        action = ProfileAction::NewUid;
    }
    if (action == ProfileAction::Remove) {
        delete element;
        ++counts_.removed;
        return nullptr;
    }
    if (element->ident() == EVR_SQ) {
        auto* sequence = static_cast<DcmSequenceOfItems*>(element);
        if (action == ProfileAction::Empty) {
            sequence->clear();
            ++counts_.emptied;
            return element;
        }
        // A sequence takes no dummy value or UID of its own: its items are
        // treated instead. References keep their items with new UIDs. The
        // items of an identification sequence keep nothing but dummies and
        // the standard's codes. A structured report's content stays a tree
        // of the same concepts, its names, dates and UIDs treated as the
        // table says wherever they stand, its text searched for the
        // patient's identity like any kept value.
        const bool identification = action == ProfileAction::Dummy && tag != DCM_ContentSequence;
        applyToItems(*sequence, identification || (dummies && action != ProfileAction::NewUid));
        return element;
    }
    std::string value;
    if (action == ProfileAction::NewUid) {
        OFString original;
        element->getOFStringArray(original);
        value = uids_.mapEach(std::string_view(original.c_str(), original.length()));
        if (value != original.c_str()) ++counts_.uids;
    } else if (action == ProfileAction::Dummy) {
        value = dummyValue(targetVr(*element));
        ++counts_.replaced;
    } else {
        ++counts_.emptied;
    }
    // A new element with the dictionary's VR replaces the old one, so that
    // none of the old bytes can survive whatever VR they were stored with.
    DcmElement* fresh = nullptr;
    const DcmTag newTag(tag, DcmVR(action == ProfileAction::NewUid ? EVR_UI : targetVr(*element)));
    const bool made = DcmItem::newDicomElementWithVR(fresh, newTag).good() && fresh;
    delete element;
    if (!made) {
        delete fresh;
        ++counts_.removed;
        return nullptr;
    }
    if (!value.empty() && fresh->putString(value.c_str()).bad()) fresh->putString("");
    return fresh;
}

void ProfileApplier::markDeidentified(DcmItem& dataset) {
    dataset.putAndInsertString(DCM_PatientIdentityRemoved, "YES");
    dataset.putAndInsertString(DCM_DeidentificationMethod,
                               "Basic Application Confidentiality Profile");
    // A method code the source already had would describe other work.
    delete dataset.remove(DCM_DeidentificationMethodCodeSequence);
    DcmItem* code = nullptr;
    if (dataset.findOrCreateSequenceItem(DCM_DeidentificationMethodCodeSequence, code, -2).good() &&
        code) {
        code->putAndInsertString(DCM_CodeValue, "113100");
        code->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
        code->putAndInsertString(DCM_CodeMeaning, "Basic Application Confidentiality Profile");
    }
}
