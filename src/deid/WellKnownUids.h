// UIDs that name no one: those of the DICOM registry (SOP classes, transfer
// syntaxes, well-known frames of reference and instances, context groups,
// templates) and of the coding schemes the standard lists. They are the same
// in every file of every patient and readers need them as they are, so the
// profile keeps them where it gives every other UID its new one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace deid {

// The Coding Scheme UIDs of the standard's coding schemes
// (res/deid/coding-schemes.tsv, compiled in as data).
class CodingSchemeUids {
  public:
    // The table built into the program; throws std::logic_error when any of
    // its rows could not be read.
    static const CodingSchemeUids& builtIn();

    // Parses the tab-separated table: lines starting with "#" are comments,
    // the first other line names the columns, of which "uid" is used. A row
    // without a UID, or with one that is not made of digits and dots, is
    // counted as rejected.
    explicit CodingSchemeUids(std::string_view tsv);

    bool contains(std::string_view uid) const { return uids_.count(std::string(uid)) > 0; }

    std::size_t rows() const { return rows_; }
    std::size_t rejected() const { return rejected_; }

  private:
    std::unordered_set<std::string> uids_;  // SCT and SRT share one
    std::size_t rows_ = 0;
    std::size_t rejected_ = 0;
};

// Whether a UID (without its padding) is one of the registry's or a coding
// scheme's.
bool isWellKnownUid(std::string_view uid);

// Whether a value holds UIDs and every one of them is well-known.
bool holdsWellKnownUidsOnly(std::string_view uids);

}  // namespace deid
