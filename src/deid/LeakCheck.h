// The proof that a de-identified output holds none of the identifying
// values of its source: before the rules and the profile change a data set,
// every text value they will remove or replace (names and each name part of
// three or more letters, IDs, addresses, telephone numbers, free text, UIDs,
// the date of birth) is noted; what the profile kept is then searched for
// them and the text found is masked, and after the output is written it is
// read back and searched again. The search reads values as a reader would:
// as whole words, without regard to case or accents, names run together or
// in any order, IDs without their separators, the date of birth in its
// usual written forms, each value read as the characters its Specific
// Character Set says (ISO 2022 escapes included) and masked in that set.
// Free text that the source also holds in an attribute that nothing removes
// is clinical context, not searched for; private values are removed whole
// and not searched for either; the code attributes of coded concepts of the
// standard's schemes are vocabulary, neither searched nor changed. Made per
// file by the job.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "WrittenDates.h"

class BasicProfileTable;
class UidMapper;
namespace deid {
class CharacterSet;
}

// A set of strings asked with string views, without a string made for each
// question: the search asks it for every value it reads.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>()(text);
    }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Values that every output of a run may hold by right (the new Patient IDs
// given so far), kept by the run as the search reads them, for the check of
// each of its files: a file's check costs nothing for the patients before it.
class AllowedValues {
  public:
    void add(const std::string& value);
    std::size_t size() const { return folded_.size(); }
    bool holds(std::string_view folded) const { return folded_.count(folded) != 0; }
    // Whether the letters and digits alone of a value are those of one held.
    bool holdsJoined(std::string_view joined) const { return joined_.count(joined) != 0; }

  private:
    TextSet folded_;
    TextSet joined_;
};

class LeakCheck {
  public:
    // Notes the values of `dataset` that the profile's table lists (at any
    // depth) or that `ruleTags` name (at the top level).
    void collect(DcmItem& dataset, const BasicProfileTable& table,
                 const std::set<DcmTagKey>& ruleTags);
    // A value that the output may hold by right (a replacement value).
    void allow(const std::string& value);
    // The values of `values` too, as they are whenever the output is
    // searched; they outlive the check.
    void allow(const AllowedValues& values) { runAllowed_ = &values; }
    // The profile moves dates back by `days`: a date of the source written
    // in text is then found too, and masked by the date moved back, written
    // as it was.
    void keepIntervals(int days) { shiftDays_ = days; }

    // The name of the first attribute of `dataset` (outside the top-level
    // pixel data) that holds a noted value, or nullopt when there is none.
    std::optional<std::string> findIn(DcmItem& dataset) const;
    // Whether raw bytes (a file's preamble) hold a noted value.
    bool foundIn(std::string_view bytes) const;

    // Masks what is found in the text values of `dataset`, at any depth: the
    // text found gives way to as many 'X', or the whole value to one valid
    // for its VR where a mask would not be (a name, a date, a number; a UID
    // to its new UID from `uids`). Values that are not text are left as they
    // are. Answers the names of the attributes changed, each once, in order.
    std::vector<std::string> mask(DcmItem& dataset, UidMapper& uids) const;

    const std::vector<std::string>& needles() const { return needles_; }

    // The identifying values noted, as they were, by what they are: what a
    // reader of the pixels looks for drawn into them.
    struct IdentityValue {
        enum class Kind { name, id, date, text };
        std::string text;
        Kind kind;
    };
    const std::vector<IdentityValue>& identityValues() const { return identityValues_; }

  private:
    void note(const std::string& value, bool isName, bool isId, std::vector<std::string>& needles);
    void noteBirthDate(const std::string& value);
    void makeSearches() const;
    bool allowed(std::string_view folded) const {
        return allowed_.count(folded) != 0 || (runAllowed_ && runAllowed_->holds(folded));
    }
    // Calls `hit(first, last)` for the bytes [first, last) of `value`, of the
    // VR `vr`, written in the character set `set`, where a noted value
    // stands, until it answers true; answers whether it did.
    template <class Hit>
    bool eachHit(std::string_view value, DcmEVR vr, const deid::CharacterSet& set,
                 const Hit& hit) const;
    unsigned char traitsOf(const std::string& needle) const;
    // The source's date (YYYYMMDD) that a date written in text is, if any.
    std::optional<std::string> sourceDate(const deid::WrittenDate& date) const;
    // What masks a date of the source written in text: itself moved back,
    // written as it was ([first, end) of `value` and the text); nullopt
    // where it cannot be moved.
    std::optional<std::string> shiftedDate(std::string_view value, std::size_t first,
                                           std::size_t end, const std::string& date) const;

    class Search;
    class JoinedSearch;

    std::vector<std::string> needles_;  // folded
    std::vector<std::string> joined_;   // IDs' letters and digits alone, folded
    TextSet allowed_;                   // folded
    const AllowedValues* runAllowed_ = nullptr;
    std::set<std::string> parts_;        // the needles that are a name part alone
    std::set<std::string> wholes_;       // the needles that are a whole value too
    std::set<std::string> digitIds_;     // the IDs of digits alone
    std::set<std::string> dates_;        // the birth date's written forms
    std::string birthDate_;              // YYYYMMDD, or empty
    std::set<std::string> sourceDates_;  // every date of the source, YYYYMMDD
    std::optional<int> shiftDays_;
    std::vector<IdentityValue> identityValues_;
    // The searches for the needles not allowed; made anew after a change.
    mutable std::shared_ptr<const Search> search_;
    mutable std::shared_ptr<const JoinedSearch> joinedSearch_;
    // How many values of the run's were allowed when they were made.
    mutable std::size_t runAllowedSearched_ = 0;
    // What each needle of the searches is (see Trait in LeakCheck.cpp).
    mutable std::vector<unsigned char> searchTraits_;
    mutable std::vector<unsigned char> joinedTraits_;
};
