/*
 * Refuses a mapping path inside the run's output folder, then opens the file and appends CSV rows
 * to it. Opening has to succeed before rows are added; from then on both share one append object,
 * which is handed the header once and applies it itself. Failures come back as conditions with a
 * text for the user, while weak privacy of the file only leaves a warning.
 */
#include "MappingFile.h"

#include <filesystem>
#include <system_error>

#include "Conditions.h"
#include "KeyFile.h"
#include "PrivateFile.h"

namespace fs = std::filesystem;

namespace {

// The path with links and "." and ".." resolved as far as it exists.
fs::path resolved(const std::string& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
    // On an error the path is still made absolute and its dots are removed by text alone, so links
    // stay unresolved.
    return error ? fs::absolute(path).lexically_normal() : result;
}

// Compares whole path parts, not characters: "/data/out/map.csv" is within "/data/out", but
// "/data/out2/map.csv" is not, as "out2" differs from "out". A path also counts as within itself.
bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last part of a path ending in "/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

// Defined here, where PrivateAppendFile is complete: the header only declares it, and the
// unique_ptr member needs the full type to delete it.
MappingFile::MappingFile() = default;
MappingFile::~MappingFile() = default;

OFCondition MappingFile::open(const std::string& path, const std::string& outputPath,
                              bool singleFile) {
    const fs::path mapping = resolved(path);
    const fs::path output = singleFile ? resolved(outputPath).parent_path() : resolved(outputPath);
    // Tested before the file object is made, so a refused path is never opened.
    if (isWithin(mapping, output)) {
        return failed(
            formatText("The mapping file '%s' would lie in the output folder: it is not written "
                       "among the anonymized files.",
                       path.c_str()));
    }
    using obscurion::platform::PrivateAppendFile;
    warning_.clear();
    file_ = std::make_unique<PrivateAppendFile>(path, MappingHeader);
    std::string error;
    switch (file_->status()) {
        case PrivateAppendFile::Status::Open:
            // A new mapping gets its header now, even if no row follows.
            if (!file_->append({}))
                error = formatText("Can't write to the mapping file '%s'.", path.c_str());
            break;
        case PrivateAppendFile::Status::OtherNames:
            // Another name may lie among the outputs, which are handed on.
            error =
                formatText("The mapping file '%s' has other names (hard links): it is not written.",
                           path.c_str());
            break;
        case PrivateAppendFile::Status::OtherContent:
            error = formatText(
                "The mapping file '%s' is not a mapping of this program: it is left as it is.",
                path.c_str());
            break;
        case PrivateAppendFile::Status::Failed:
            error = formatText("Can't open the mapping file '%s': %s.", path.c_str(),
                               file_->error().c_str());
            break;
    }
    if (error.empty()) {
        if (!file_->keptPrivate()) warning_ = notPrivateWarning(path);
        return EC_Normal;
    }
    // Without the file object, addRow fails at its null test instead of writing to a refused file.
    file_.reset();
    return failed(error);
}

OFCondition MappingFile::addRow(const MappingRow& row) {
    // One write under the file's lock, the header first if the file is
    // empty; a row cut short is taken back.
    if (file_ && file_->append(field(row.originalPatientId) + ',' + field(row.newPatientId) + ',' +
                               field(row.originalStudyUid) + ',' + field(row.newStudyUid) + ',' +
                               field(row.inputPath) + ',' + field(row.outputPath) + '\n')) {
        return EC_Normal;
    }
    return failed("Can't write to the mapping file.");
}

std::string MappingFile::field(const std::string& value) {
    const bool quote = value.find_first_of(",\"\r\n") != std::string::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!quote) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        // The extra quote goes in before the original: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}
