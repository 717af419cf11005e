// The words that blanking every word read in the pixels leaves: orientation
// letters, units, numbers with units, mode and probe names. One regular
// expression per line, matched against a whole word in any case, with the
// signs around it left out; the built-in list is res/keep-words.txt.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace pixels {

class KeepWords {
  public:
    // The built-in list.
    static KeepWords builtIn();
    // The list in `text`; a line that is no regular expression gives
    // nothing and `error` says "NAME, line N: WHY".
    static std::optional<KeepWords> parse(const std::string& text, const std::string& name,
                                          std::string& error);
    // The list in the file `path` where there is one, else the built-in
    // list; a file that cannot be read or parsed gives nothing and `error`.
    static std::optional<KeepWords> load(const std::string& path, std::string& error);

    // Whether `word`, as read, is one to keep. A word of signs alone (no
    // letter nor digit) is kept: there is nothing in it to read.
    bool keeps(const std::string& word) const;

  private:
    std::vector<std::regex> patterns_;
};

}  // namespace pixels
