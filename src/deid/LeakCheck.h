// The proof that a de-identified output holds none of the identifying
// values of its source: before the rules and the profile change a data set,
// every text value they will remove or replace (names and each name part of
// three or more letters, IDs, addresses, telephone numbers, free text, UIDs)
// is noted; after the output is written it is read back and every value
// outside the pixel data is searched for them, as whole words and without
// regard to case. Free text that the source also holds in an attribute that
// nothing removes is clinical context, not searched for; private values are
// removed whole and not searched for either. Made per file by the job.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class BasicProfileTable;

class LeakCheck {
  public:
    // Notes the values of `dataset` that the profile's table lists (at any
    // depth) or that `ruleTags` name (at the top level).
    void collect(DcmItem& dataset, const BasicProfileTable& table,
                 const std::set<DcmTagKey>& ruleTags);
    // A value that the output may hold by right (a replacement value).
    void allow(const std::string& value);

    // The name of the first attribute of `dataset` (outside pixel data) that
    // holds a noted value, or nullopt when there is none.
    std::optional<std::string> findIn(DcmItem& dataset) const;

    const std::vector<std::string>& needles() const { return needles_; }

  private:
    void note(const std::string& value, bool isName, std::vector<std::string>& needles);
    bool contains(std::string_view text) const;

    class Search;

    std::vector<std::string> needles_;  // lower case
    std::set<std::string> allowed_;     // lower case
    // The search for the needles not allowed; made anew after a change.
    mutable std::shared_ptr<const Search> search_;
};
