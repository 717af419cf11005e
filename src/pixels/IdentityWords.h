// The words that name a patient, and whether a word read in the pixels is
// one of them, allowing for recognition errors: an edit distance that grows
// with the word's length, and the usual confusions (0/O, 1/l/I, 5/S, 8/B).
// Dates are known in the forms they are drawn in, month names among them.
// A short number may differ only by those confusions; a long number or a
// date with its year by one digit more. Letters and signs read beside a
// number (the glyph at the edge of the anatomy) are left out, and a long
// ID or a date with its year read with its first or last digits cut off
// still counts when most of its digits are read. Made once per file;
// matching changes nothing, so threads may share one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pixels {

class IdentityWords {
  public:
    enum class Kind {
        name,  // a person's name (PN): its parts, split at ^, = and spaces
        id,    // an ID or number, matched whole
        date,  // a date (DA, YYYYMMDD) in every form it is drawn in
        text,  // other text (institution, station): its words
    };
    void add(std::string_view value, Kind kind);
    bool empty() const;

    // Which words of one line, in reading order, are identity: a word alone,
    // or with its neighbours where a form spans several words ("2014 Mar 02",
    // "MORGAN ELLEN").
    std::vector<bool> matchLine(const std::vector<std::string>& words) const;

  private:
    struct Term {
        std::string text;           // folded, its pieces run together or kept apart by a mark
        int budget = 0;             // the edits to letters a reading may differ by
        int digitBudget = 0;        // and to digits
        bool cut = false;           // a long ID: a reading cut at an edge counts
        bool apart = false;         // matched piece by piece, not run together
        bool needsCompany = false;  // a short name part: only beside another part
        bool standsInside = false;  // may be found inside a longer word
        int pieces = 1;
        int group = 0;  // the value it came from
    };
    void addTerm(const std::string& form, int group, bool apart = false, bool needsCompany = false,
                 bool mayBeCut = false);
    void addDate(std::string_view value, int group);
    std::vector<Term> terms_;
    int groups_ = 0;
    int mostPieces_ = 1;       // of any term
    std::size_t longest_ = 0;  // the longest term's text
};

}  // namespace pixels
