// The text of DICOM string values: the padding around a value, and the
// values of a multi-valued string, separated by backslashes.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace deid {

// The value without the spaces and NULs that pad it, at either end.
inline std::string_view withoutPadding(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\0'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.remove_suffix(1);
    return value;
}

// Calls `f(value)` for each of the values of `text`, in order, until it
// answers true; answers whether it did. An empty text holds one empty value.
template <class F>
bool anyOfValues(std::string_view text, const F& f) {
    for (;;) {
        const std::size_t cut = text.find('\\');
        if (f(text.substr(0, cut))) return true;
        if (cut == std::string_view::npos) return false;
        text.remove_prefix(cut + 1);
    }
}

// The fields of a line of a built-in table, split at `separator`.
inline std::vector<std::string_view> splitFields(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

// Walks a built-in table: blank lines and '#' comments are skipped, the
// first line left gives `header` its column names, and every later one
// gives `row` its fields, split at tabs.
template <typename Header, typename Row>
void forEachTableRow(std::string_view tsv, Header&& header, Row&& row) {
    bool first = true;
    std::istringstream in{std::string(tsv)};
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string_view> fields = splitFields(line, '\t');
        if (first) {
            first = false;
            header(fields);
        } else {
            row(fields);
        }
    }
}

}  // namespace deid
