/*
 * Keeps a comma-separated file that pairs original patient IDs, study UIDs and paths with the new
 * ones. open() has to succeed before addRow() can write: it turns down a path inside the output
 * folder, opens the file for appending and gives an empty one its header. After a failed open
 * file_ is null, and addRow() returns false.
 */
#include "MappingFile.h"

#include <filesystem>
#include <system_error>

#include "Conditions.h"
#include "PrivateFile.h"

namespace fs = std::filesystem;

namespace {

// The path with links and "." and ".." resolved as far as it exists.
fs::path resolved(const std::string& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? fs::absolute(path).lexically_normal() : result;
}

// Compares whole path parts, not characters: /data/out2/map.csv is not within /data/out, as "out2"
// differs from "out". A path equal to the folder counts as within it.
bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last part of a path ending in "/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

MappingFile::MappingFile() = default;
MappingFile::~MappingFile() = default;

// Returns an empty string on success, otherwise the message to show.
std::string MappingFile::open(const std::string& path, const std::string& outputPath,
                              bool singleFile) {
    const fs::path mapping = resolved(path);
    // For a single file outputPath names the file itself, so the folder to keep clear is its
    // parent.
    const fs::path output = singleFile ? resolved(outputPath).parent_path() : resolved(outputPath);
    if (isWithin(mapping, output)) {
        return formatText(
            "The mapping file '%s' would lie in the output folder: it is not written "
            "among the anonymized files.",
            path.c_str());
    }
    file_ = std::make_unique<obscurion::platform::PrivateAppendFile>(path);
    if (!file_->valid()) {
        // The message is built before reset() destroys the object that supplies its reason.
        const std::string error = formatText("Can't open the mapping file '%s': %s.", path.c_str(),
                                             file_->error().c_str());
        file_.reset();
        return error;
    }
    // Rows from an earlier run stay, and new ones follow them without a second header.
    if (file_->wasEmpty() && !file_->append(MappingHeader)) {
        file_.reset();
        return formatText("Can't write to the mapping file '%s'.", path.c_str());
    }
    return {};
}

bool MappingFile::addRow(const MappingRow& row) {
    if (!file_) return false;
    return file_->append(field(row.originalPatientId) + ',' + field(row.newPatientId) + ',' +
                         field(row.originalStudyUid) + ',' + field(row.newStudyUid) + ',' +
                         field(row.inputPath) + ',' + field(row.outputPath) + '\n');
}

// Quotes a value only where a comma, quote, line break or outer space could be misread, and
// doubles the quotes inside: a"b,c becomes "a""b,c".
std::string MappingFile::field(const std::string& value) {
    const bool quote = value.find_first_of(",\"\r\n") != std::string::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!quote) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}
