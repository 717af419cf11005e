#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "AnonymizationJob.h"
#include "Conditions.h"
#include "DirectCopy.h"
#include "FileWriting.h"
#include "OutputFile.h"
#include "SourceDigest.h"
#include "TagOperations.h"
#include "UidMapper.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Whether both paths name one file that exists.
bool sameFile(const std::string& a, const std::string& b) {
    const auto first = obscurion::platform::fileId(a);
    return first && first == obscurion::platform::fileId(b);
}

// Whether the path names a folder, following links: no file can be saved there.
bool isFolder(const std::string& path) {
    std::error_code error;
    return fs::is_directory(fs::status(path, error));
}

}  // namespace

std::string cannotSaveText(const std::string& path, int error) {
    if (error == 0) return formatText("Can't save file to '%s'.", path.c_str());
    const std::string reason = std::error_code(error, std::generic_category()).message();
    return formatText("Can't save file to '%s': %s.", path.c_str(), reason.c_str());
}

OutputFolders::~OutputFolders() { obscurion::platform::closeFolder(root_); }

int OutputFolders::open(const std::string& root, const std::string& relative, int& error) {
    if (root_ < 0 || root != rootPath_) {
        obscurion::platform::closeFolder(root_);
        root_ = obscurion::platform::openFolder(root);
        rootPath_ = root;
        if (root_ < 0) {
            error = errno;
            return -1;
        }
    }
    const int folder = obscurion::platform::openFoldersBelow(root_, relative);
    if (folder < 0) error = errno;
    return folder;
}

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    if (file_) {
        // Closed before its name goes: some file systems remove no open file.
        obscurion::platform::closeNewFile(*file_);
        if (!placed_) obscurion::platform::discardNewFile(*file_);
    }
    if (ownsFolder_) obscurion::platform::closeFolder(folder_);
}

void OutputFile::setFolder(int folder, const std::string& folderPath, bool owned) {
    if (ownsFolder_) obscurion::platform::closeFolder(folder_);
    folder_ = folder;
    folderPath_ = folderPath;
    ownsFolder_ = owned;
}

bool OutputFile::open() {
    error_ = 0;
    file_ = obscurion::platform::openNewFile(folder_, folderPath_, error_);
    if (file_) errno = 0;  // what fails from here on says why
    return file_.has_value();
}

bool OutputFile::wrote(bool good) {
    if (!good) error_ = errno;
    return good;
}

bool OutputFile::writeWithSaveFile(DcmFileFormat& fileFormat) {
    if (encoded_) encoded_->clear();
    if (!open()) return false;
    return wrote(encodeWithSaveFile(fileFormat, obscurion::platform::newFilePath(*file_)).good());
}

// Opening a new file once, instead of reopening and truncating a named one,
// spares the file system a forced write-back at every close. The buffer is
// the writing thread's, kept across files (see AnonymizationJob::writeOutput).
bool OutputFile::writeStreaming(DcmFileFormat& fileFormat, const std::string& source,
                                const StructureScan* sourceScan, std::vector<char>& buffer) {
    if (encoded_) encoded_->clear();
    if (!open()) return false;
    stream_ = std::make_unique<DcmOutputFileStream>(file_->file);
    // The stream closes the file when it goes.
    file_->close = [this] { stream_.reset(); };
    return wrote(encodeStreaming(fileFormat, file_->file, *stream_, buffer, source, sourceScan,
                                 encoded_, encodedLimit_)
                     .good());
}

bool OutputFile::writeDirect(DcmFileFormat& fileFormat, const DirectSource& direct,
                             const std::string& source, std::vector<char>& buffer) {
    if (encoded_) encoded_->clear();
    if (!open()) return false;
    return wrote(writeDirectCopy(fileFormat, direct, source, file_->file, buffer).good());
}

std::string OutputFile::readPath() const {
    return file_ ? obscurion::platform::newFilePath(*file_) : std::string();
}

// Targets are paths in the output's folder, which is open: placing names them
// by their last part alone, in that opening.
bool OutputFile::place(const OutputTarget& target, std::string& path, bool* alreadyThere) {
    using obscurion::platform::Placement;
    path = target.path;
    if (alreadyThere) *alreadyThere = false;
    if (!file_ || placed_) return false;
    auto nameOf = [&](const std::string& p) {
        return file_->folder == obscurion::platform::workingFolder
                   ? p
                   : fs::path(p).filename().string();
    };
    // A name taken by a file of exactly these bytes (an earlier run's output
    // of the same input) holds the output already: it stays as it is.
    auto sameThere = [&](const std::string& p) {
        if (!alreadyThere || !obscurion::platform::holdsSameBytes(*file_, nameOf(p))) return false;
        *alreadyThere = true;
        path = p;
        error_ = 0;
        return true;
    };
    Placement placement = obscurion::platform::placeNewFile(*file_, nameOf(path), target.replace);
    if (placement == Placement::targetExists && sameThere(path)) return true;
    if (placement == Placement::targetExists && !target.fallback.empty()) {
        path = target.fallback;
        placement = obscurion::platform::placeNewFile(*file_, nameOf(path), false);
        if (placement == Placement::targetExists && sameThere(path)) return true;
    }
    placed_ = placement == Placement::placed;
    error_ = placement == Placement::failed         ? file_->error
             : placement == Placement::targetExists ? EEXIST
                                                    : 0;
    if (placed_ && counts_) ++(direct_ ? counts_->direct : counts_->encoded);
    return placed_;
}

bool OutputFile::holds(const std::string& path) {
    return file_ && !placed_ &&
           obscurion::platform::holdsSameBytes(*file_,
                                               file_->folder == obscurion::platform::workingFolder
                                                   ? path
                                                   : fs::path(path).filename().string());
}

bool OutputFile::unplace(const std::string& path) {
    if (!file_ || !placed_) return false;
    const bool removed = obscurion::platform::removePlacedFile(
        *file_, file_->folder == obscurion::platform::workingFolder
                    ? path
                    : fs::path(path).filename().string());
    if (removed && counts_) --(direct_ ? counts_->direct : counts_->encoded);
    return removed;
}

bool AnonymizationJob::writeOutput(OutputFile& output, DcmFileFormat& fileFormat,
                                   const FileEntry& entry, const OutputTarget& target,
                                   const StructureScan* sourceScan, const DirectSource* direct) {
    const std::string folder = fs::path(target.path).parent_path().string();
    // Folder mode: the output folder, and the sub-folders an output goes to
    // below it (its name's folders), each a real folder made as it is
    // written. One file: the folder of its target.
    const bool below = !parameters_.singleFile;
    const std::string relative = below ? fs::path(entry.name).parent_path().string() : "";
    const std::string root = below ? parameters_.outputPath : (folder.empty() ? "." : folder);
    {
        // Outputs may be written on two threads at once: the folders they
        // go to are made, opened and cleared one output at a time.
        const std::lock_guard lock(foldersMutex_);
        if (!relative.empty()) {
            std::error_code ignored;
            fs::create_directories(parameters_.outputPath, ignored);
        }
        int error = 0;
        const int opened = outputFolders_.open(root, relative, error);
        if (opened < 0) {
            output.setError(error);
            return false;
        }
        output.setFolder(opened, folder.empty() ? "." : folder,
                         opened != outputFolders_.rootDescriptor());
        // What a killed run left in a folder goes before this run writes there.
        if (sweptFolders_.insert(folder).second)
            obscurion::platform::removeStaleTemporaries(opened, runStart_);
    }
    // The output file's buffer, one per thread that writes, kept for the
    // run's next files: each output is flushed whole before the writing
    // answers, and nothing more is written to it, so the buffer holds
    // nothing of it when the next output on the thread takes it.
    static thread_local std::vector<char> writeBuffer(256 * 1024);
    output.countInto(parameters_.writeCounts, direct != nullptr);
    if (straightforward_) return output.writeWithSaveFile(fileFormat);
    if (direct) return output.writeDirect(fileFormat, *direct, entry.path, writeBuffer);
    return output.writeStreaming(fileFormat, entry.path, sourceScan, writeBuffer);
}

OutputTarget AnonymizationJob::outputTarget(const FileEntry& entry) const {
    const JobParameters& p = parameters_;
    std::string target = p.outputPath;
    if (!p.singleFile) {
        if (target.empty() || target.back() != '/') target += '/';
        target += entry.name;
    } else if (isFolder(target)) {
        // One file into a folder goes there under its own name, as cp does.
        if (target.back() != '/') target += '/';
        target += fs::path(p.inputPath).filename().string();
    }
    return targetRules(target, false);
}

OutputTarget AnonymizationJob::seen(const OutputTarget& target) const {
    return target.unseen ? targetRules(target.path) : target;
}

OutputTarget AnonymizationJob::outputTargetNamed(const std::string& name) const {
    std::string folder = parameters_.outputPath;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return targetRules(folder + name, false);
}

// Outputs are noted by their names below the output folder, which are
// shorter than their paths: a run may write millions of them.
std::string AnonymizationJob::placedName(const std::string& path) const {
    const std::string& folder = parameters_.outputPath;
    const std::size_t prefix = folder.ends_with('/') ? folder.size() : folder.size() + 1;
    if (path.size() > prefix && path.compare(0, folder.size(), folder) == 0 &&
        path[prefix - 1] == '/')
        return path.substr(prefix);
    return path;
}

void AnonymizationJob::notePlaced(const std::string& path, std::size_t index) {
    placedThisRun_.emplace(placedName(path), index);
}

const std::string* AnonymizationJob::inputPlacedAt(const std::string& path) const {
    const auto found = placedThisRun_.find(placedName(path));
    if (found == placedThisRun_.end()) return nullptr;
    static const std::string another = "another file";
    return found->second < fileList_.size() ? &fileList_[found->second].path : &another;
}

const std::string* AnonymizationJob::outputOfThisRun(OutputTarget& target) const {
    if (const std::string* input = inputPlacedAt(target.path)) return input;
    if (target.fallback.empty() || !inputPlacedAt(target.fallback)) return nullptr;
    // The fallback holds an output of this run: the target is looked at now,
    // and this output goes there only while nothing else is.
    target = seen(target);
    if (const std::string* input = inputPlacedAt(target.path)) return input;
    target.fallback.clear();
    return nullptr;
}

OutputTarget AnonymizationJob::targetRules(std::string target, bool look) const {
    const JobParameters& p = parameters_;
    if (p.overwriteExisting) return {target, false, true, {}};
    // Without overwriting, nothing that exists is replaced: neither the target
    // (the input itself, when output and input are one file) nor a ".bak"
    // file, which may be the user's own backup or an earlier file's output.
    const bool inPlace = p.singleFile && (target == p.inputPath || sameFile(target, p.inputPath));
    // An output that appears after this test goes to ".bak" all the same, as
    // does one that was there all along when the test is left to the
    // placement: placing never replaces.
    if (!inPlace && !look) return {target, false, false, target + ".bak", true};
    if (!inPlace && !exists(target)) return {target, false, false, target + ".bak"};
    target += ".bak";
    return {target, exists(target), false, {}};
}

std::string AnonymizationJob::outputName(const FileEntry& entry) const {
    const JobParameters& p = parameters_;
    if (!p.keepSubfolders || p.singleFile) return entry.name;
    // The collection named each file by the input path, "/" and the names of
    // the folders it went through.
    const std::string root =
        !p.inputPath.empty() && p.inputPath.back() == '/' ? p.inputPath : p.inputPath + '/';
    if (entry.path.size() > root.size() && entry.path.compare(0, root.size(), root) == 0)
        return entry.path.substr(root.size());
    return entry.name;
}

// The names an output takes from its data set: what is missing, empty or not
// one plain path component gets a fixed name instead, so that nothing of a
// source's own name or layout reaches the output's path.
namespace {

bool isSafeComponent(const std::string& name) {
    return !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos &&
           !obscurion::platform::isTemporaryName(name);
}

std::string component(DcmItem& dataset, const DcmTagKey& tag) {
    OFString value;
    if (deid::readFirstValue(&dataset, tag, value).bad()) return {};
    std::string name(value.c_str(), value.length());
    return isSafeComponent(name) ? name : std::string();
}

// The hex of the first 128 bits of HMAC-SHA-256 under `key` of a label of
// its own and the digest of the source's bytes; empty when the source cannot
// be read whole.
std::string contentName(const std::vector<unsigned char>& key, SourceDigest& source) {
    static constexpr std::string_view label("obscurion/output-name/1\0", 24);
    const SourceDigest::Bytes* bytes = source.get();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end()};
    bool good = bytes && context && !key.empty() &&
                EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(label.data()),
                               label.size()) == 1 &&
                EVP_MAC_update(context, bytes->data(), bytes->size()) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    good = good && EVP_MAC_final(context, digest, &length, sizeof digest) == 1 && length >= 16;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (!good) return {};
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) hex += formatText("%02x", digest[i]);
    return hex;
}

}  // namespace

std::optional<std::string> AnonymizationJob::newValuesName(DcmItem& dataset,
                                                           SourceDigest& source) const {
    const JobParameters& p = parameters_;
    if (!p.basicProfile) return std::string();
    if (p.singleFile) {
        // Into a named file the output takes that name: it may be the input.
        if (!isFolder(p.outputPath)) return std::string();
    } else if (p.outputPath == p.inputPath || sameFile(p.outputPath, p.inputPath)) {
        return std::string();  // each file replaces itself
    }
    // Without an instance UID the digest of the file's bytes names it, under the run's
    // key: the same file gets the same name in every run, wherever it lies
    // in the list, and nobody without the key can tell which file it was.
    std::string file = component(dataset, DCM_SOPInstanceUID);
    if (file.empty()) {
        file = contentName(uidMapper_ ? uidMapper_->key() : std::vector<unsigned char>(), source);
        if (file.empty()) return std::nullopt;
    }
    file += ".dcm";
    if (!p.keepSubfolders || p.singleFile) return file;
    auto folder = [&](const DcmTagKey& tag) {
        const std::string name = component(dataset, tag);
        return name.empty() ? std::string("unknown") : name;
    };
    return folder(DCM_PatientID) + '/' + folder(DCM_StudyInstanceUID) + '/' +
           folder(DCM_SeriesInstanceUID) + '/' + file;
}

OFCondition AnonymizationJob::saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry) {
    return saveOutput(fileFormat, entry, outputTarget(entry));
}

OFCondition AnonymizationJob::saveOutput(DcmFileFormat* fileFormat, const FileEntry& entry,
                                         const OutputTarget& target) {
    std::string path = target.path;
    OutputFile output;
    if (fileFormat && !target.taken && writeOutput(output, *fileFormat, entry, target, nullptr)) {
        if (output.place(target, path))
            return succeeded(formatText("File saved to '%s'", path.c_str()));
    } else {
        // Not placed: named as the rules would name it had it been looked at.
        path = seen(target).path;
        if (target.taken) output.setError(EEXIST);
    }
    return failed(cannotSaveText(path, output.error()));
}
