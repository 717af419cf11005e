// The DICOM basic de-identification profile, switched on as a whole: the
// confidentiality table of the DICOM standard (res/deid/basic-profile.tsv,
// compiled in as data), applied to every element at every depth of a data
// set after the run's own rules, with every private element removed and
// every UID but the well-known ones (WellKnownUids.h), listed or not,
// replaced through a UidMapper. Each element is read as its
// data dictionary VR reads it, whatever VR the file stored it with (a UN
// sequence is parsed and walked), and written with that VR; attributes the
// dictionary does not know are removed. Values the rules have just
// set at the top level are kept. A ProfileApplier is made per file by the
// job; the table is one shared, read-only instance.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DateShift.h"
#include "StructureScan.h"

class DcmSequenceOfItems;
class UidMapper;

// What the profile does to one element.
enum class ProfileAction {
    Remove,  // X
    Empty,   // Z
    Dummy,   // D: a value valid for the element's VR
    NewUid,  // U
};

// The action codes of one row of the table, as the standard writes them:
// one action, or a choice that the object's definition settles (Type 1: D,
// Type 2: Z, Type 3: X; "X/Z/U*": U for a sequence of references).
enum class ProfileCodes : std::uint8_t { K, C, X, Z, D, U, XZ, XD, ZD, XZD, XZU };

// "X/Z/D" and so on, as the table's column holds them; nullopt for anything else.
std::optional<ProfileCodes> parseProfileCodes(std::string_view text);

class BasicProfileTable {
  public:
    // The table built into the program; throws std::logic_error when any of
    // its rows could not be read, as a table that lost rows would leave
    // their attributes in every output.
    static const BasicProfileTable& builtIn();

    // Parses the tab-separated table: lines starting with "#" are comments,
    // the first other line names the columns; "tag" and "basic_profile" are
    // used. A row whose tag or codes cannot be read is counted as rejected.
    explicit BasicProfileTable(std::string_view tsv);

    // The action for `tag`, at any depth; nullopt when the table does not
    // list it or keeps it. Where the table offers a choice, the first it
    // allows of U, D, Z and X.
    std::optional<ProfileAction> actionFor(const DcmTagKey& tag) const;

    // The row's codes for `tag`, or nullopt when the table does not list it.
    std::optional<ProfileCodes> codesFor(const DcmTagKey& tag) const;

    // The codes of the row for all private attributes (odd groups), written
    // as PrivateAttributesRow in the tag column; nullopt without that row.
    std::optional<ProfileCodes> privateCodes() const { return privateCodes_; }
    static constexpr std::string_view PrivateAttributesRow = "(GGGG,EEEE) WHERE GGGG IS ODD";

    // The rows read into the table, and those that could not be.
    std::size_t rows() const { return exact_.size() + patterns_.size() + (privateCodes_ ? 1 : 0); }
    std::size_t rejected() const { return rejected_; }

  private:
    struct Pattern {  // a repeating group such as (50XX,XXXX)
        Uint16 group, groupMask, element, elementMask;
        ProfileCodes codes;
    };
    std::unordered_map<Uint32, ProfileCodes> exact_;
    std::vector<Pattern> patterns_;
    std::optional<ProfileCodes> privateCodes_;
    std::size_t rejected_ = 0;
};

// What the profile did to one file.
struct ProfileCounts {
    int removed = 0;  // with the attributes the dictionary does not know
    int emptied = 0;
    int replaced = 0;  // dummy values
    int uids = 0;
    int privateRemoved = 0;
};

// Whether a string value of this VR can carry identifying text worth
// searching for in the output (names, IDs, addresses, free text, UIDs).
bool isIdentifyingTextVr(DcmEVR vr);

// A value valid for the VR that says nothing about anybody ("19000101" for
// a date, "Anonymized" for a name...).
std::string dummyValue(DcmEVR vr);

class ProfileApplier {
  public:
    // `keepAtTopLevel`: tags the run's rules have set; their values stay.
    // `dates`: dates moved back instead of treated, times kept (DateShift.h).
    ProfileApplier(const BasicProfileTable& table, UidMapper& uids,
                   std::set<DcmTagKey> keepAtTopLevel,
                   std::optional<DateShifting> dates = std::nullopt);

    // Applies the profile to the data set and marks it as de-identified
    // (Patient Identity Removed "YES", the method and its code).
    void apply(DcmItem& dataset);

    const ProfileCounts& counts() const { return counts_; }

  private:
    // `dummies`: the item belongs to a sequence that the table gives a
    // dummy (an identification sequence): every text, name, code and date
    // in it that the table does not list gets a dummy too, but for the
    // codes of the standard's own schemes.
    void applyToItem(DcmItem& item, bool topLevel, bool dummies);
    void applyToItems(DcmSequenceOfItems& sequence, bool dummies);
    // The element read anew as its dictionary VR reads it, in its place, or
    // null (then it is gone) when its bytes cannot be read so.
    DcmElement* asDictionaryVR(DcmElement* element);
    // Answers what takes the element's place: itself, a new element or
    // nothing (then it is removed); the old one is deleted when replaced.
    DcmElement* treat(DcmElement* element, ProfileAction action, bool dummies);
    // Gives each UID of a UID value that the table does not list its new
    // UID, but the well-known ones.
    void newUids(DcmElement& element);
    void markDeidentified(DcmItem& dataset);

    const BasicProfileTable& table_;
    UidMapper& uids_;
    std::set<DcmTagKey> keep_;
    std::optional<DateShifting> dates_;
    ProfileCounts counts_;
    E_ByteOrder byteOrder_ = EBO_LittleEndian;  // of the data set's file
    ValueDataSets sequencesStoredAsUn_;
};
