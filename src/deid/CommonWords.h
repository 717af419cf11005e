// Words that name parts share with clinical and everyday text ("Hand",
// "May", "Long", "White"), kept as data (res/deid/common-words.txt, built
// in). A name part that is one of them is found in free text only beside
// another part of the name or where a person is named, and in a coded or
// numeric value only as the whole value: elsewhere it is the word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

class CommonWords {
  public:
    // One word a line, '#' comments and blank lines skipped; a line that is
    // not one lower-case word of letters is not taken.
    explicit CommonWords(std::string_view text);

    // The built-in list; throws std::logic_error where it could not be read
    // whole.
    static const CommonWords& builtIn();

    // `word`: in lower case, as the leak check reads text.
    bool contains(std::string_view word) const { return words_.count(std::string(word)) > 0; }
    std::size_t size() const { return words_.size(); }
    std::size_t rejected() const { return rejected_; }

  private:
    std::unordered_set<std::string> words_;
    std::size_t rejected_ = 0;
};
