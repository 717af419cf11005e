// The DICOM basic de-identification profile, switched on as a whole: the
// confidentiality table of the DICOM standard (res/deid/basic-profile.tsv,
// compiled in as data), applied to every element at every depth of a data
// set after the run's own rules, with every private element removed and
// every listed UID replaced through a UidMapper. Values the rules have just
// set at the top level are kept. A ProfileApplier is made per file by the
// job; the table is one shared, read-only instance.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class DcmSequenceOfItems;
class UidMapper;

// What the profile does to one element.
enum class ProfileAction {
    Remove,  // X
    Empty,   // Z
    Dummy,   // D: a value valid for the element's VR
    NewUid,  // U
};

class BasicProfileTable {
  public:
    // The table built into the program.
    static const BasicProfileTable& builtIn();

    // Parses the tab-separated table: lines starting with "#" are comments,
    // the first other line names the columns; "tag" and "basic_profile" are used.
    explicit BasicProfileTable(std::string_view tsv);

    // The action for `tag`, at the top level or inside a sequence item;
    // nullopt when the table does not list it. Where the table offers a
    // choice, the element is kept (emptied, given a dummy or a new UID) at
    // the top level and removed inside sequences.
    std::optional<ProfileAction> actionFor(const DcmTagKey& tag, bool topLevel) const;

    // The action codes as the table gives them ("X", "X/Z", ...), or empty.
    std::string codesFor(const DcmTagKey& tag) const;
    std::size_t size() const { return exact_.size() + patterns_.size(); }

  private:
    struct Pattern {  // a repeating group such as (50XX,XXXX)
        Uint16 group, groupMask, element, elementMask;
        std::string codes;
    };
    std::unordered_map<Uint32, std::string> exact_;
    std::vector<Pattern> patterns_;
};

// What the profile did to one file.
struct ProfileCounts {
    int removed = 0;
    int emptied = 0;
    int replaced = 0;  // dummy values
    int uids = 0;
    int privateRemoved = 0;
};

// Whether a string value of this VR can carry identifying text worth
// searching for in the output (names, IDs, addresses, free text, UIDs).
bool isIdentifyingTextVr(DcmEVR vr);

class ProfileApplier {
  public:
    // `keepAtTopLevel`: tags the run's rules have set; their values stay.
    ProfileApplier(const BasicProfileTable& table, UidMapper& uids,
                   std::set<DcmTagKey> keepAtTopLevel);

    // Applies the profile to the data set and marks it as de-identified
    // (Patient Identity Removed "YES", the method and its code).
    void apply(DcmItem& dataset);

    const ProfileCounts& counts() const { return counts_; }

  private:
    void applyToItem(DcmItem& item, bool topLevel);
    void applyToItems(DcmSequenceOfItems& sequence);
    // Answers what takes the element's place: itself, a new element or
    // nothing (then it is removed); the old one is deleted when replaced.
    DcmElement* treat(DcmElement* element, ProfileAction action);
    void markDeidentified(DcmItem& dataset);

    const BasicProfileTable& table_;
    UidMapper& uids_;
    std::set<DcmTagKey> keep_;
    ProfileCounts counts_;
};
