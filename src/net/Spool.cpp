/*
 * Keeps received instances as numbered files in one locked folder and gives them names whose text
 * order is the order of arrival. prepare must succeed first: it locks the folder and raises last_
 * to the highest number already there, from which nextName goes on. An instance passes from begin
 * to commit or discard; a committed one is listed by waiting until remove or quarantine takes it
 * out.
 */
#include "Spool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace obscurion::net {

namespace {

// The largest 64-bit number, 18446744073709551615, has 20 digits, so each zero-padded number fits
// and sorting the names as text sorts them by number.
constexpr std::size_t NumberDigits = 20;

// A UID as a path part: digits and dots only, else the name says so.
std::string uidPart(const std::string& uid) {
    // DICOM limits a UID to 64 characters. The value comes from the sender and ends up in a file
    // name, so one with a slash, such as "1.2/3", becomes "unknown"; the number in front still
    // keeps such names apart.
    const bool plain = !uid.empty() && uid.size() <= 64 &&
                       uid.find_first_not_of("0123456789.") == std::string::npos;
    return plain ? uid : "unknown";
}

bool isSpoolName(const std::string& name) {
    return name.size() > NumberDigits + 1 && name[NumberDigits] == '-' &&
           std::all_of(name.begin(), name.begin() + NumberDigits,
                       [](char c) { return c >= '0' && c <= '9'; }) &&
           name.ends_with(".dcm");
}

bool makePrivateFolder(const std::string& folder, int& error) {
    std::error_code code;
    fs::create_directories(folder, code);
    if (!code) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, code);
    if (!code && fs::is_directory(folder, code)) return true;
    error = code ? code.value() : ENOTDIR;
    return false;
}

}  // namespace

Spool::Spool(std::string folder) : folder_(std::move(folder)) {}

Spool::~Spool() {
    if (lock_ >= 0) obscurion::platform::closeFolder(lock_);
}

bool Spool::prepare(int& error) {
    if (!makePrivateFolder(folder_, error)) return false;
    if (lock_ < 0) {
        lock_ = obscurion::platform::openFolder(folder_);
        if (lock_ < 0) {
            error = errno;
            return false;
        }
        if (!obscurion::platform::tryLockDescriptor(lock_)) {
            // lock_ goes back to -1 so that a later call tries again and the destructor does not
            // close the descriptor a second time.
            obscurion::platform::closeFolder(lock_);
            lock_ = -1;
            error = EBUSY;
            return false;
        }
    }
    // The numbers go on from the last waiting instance's, and from the
    // clock, so that a later arrival always sorts after an earlier one.
    for (const std::string& name : waiting()) {
        std::uint64_t number = 0;
        // A number beyond 64 bits is no name this spool gave; it is skipped.
        const auto read = std::from_chars(name.data(), name.data() + NumberDigits, number);
        if (read.ec == std::errc() && number > last_.load()) last_.store(number);
    }
    // A file named by a run that was killed before it was placed is no
    // instance anyone acknowledged.
    obscurion::platform::removeStaleTemporaries(folder_, obscurion::platform::nowNanoseconds());
    return true;
}

std::vector<std::string> Spool::waiting() const {
    std::vector<std::string> names;
    std::error_code error;
    // A folder that cannot be read ends the loop without an exception: the names found up to then
    // are returned, none if it cannot be opened.
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isSpoolName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Spool::path(const std::string& name) const { return folder_ + '/' + name; }

std::string Spool::instanceName(const std::string& spoolName) {
    // Cuts off the 20 digits and the dash: "00000000000000000007-1.2.3.dcm" gives "1.2.3.dcm". A
    // name too short for that comes back whole.
    return spoolName.size() > NumberDigits + 1 ? spoolName.substr(NumberDigits + 1) : spoolName;
}

std::string Spool::nextName(const std::string& sopInstanceUid) {
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::uint64_t last = last_.load();
    std::uint64_t next = 0;
    do {
        // With last at 1000, a clock of 900 gives 1001 and a clock of 1500 gives 1500, so a clock
        // set back does not reverse the order. If another thread has changed last_ meanwhile, the
        // exchange fails and reloads last, and the number is worked out anew.
        next = std::max(now, last + 1);
    } while (!last_.compare_exchange_weak(last, next));
    char number[NumberDigits + 1];
    std::snprintf(number, sizeof number, "%020llu", static_cast<unsigned long long>(next));
    return std::string(number) + '-' + uidPart(sopInstanceUid) + ".dcm";
}

std::unique_ptr<Spool::Incoming> Spool::begin(int& error) {
    int openError = 0;
    auto file =
        obscurion::platform::openNewFile(obscurion::platform::workingFolder, folder_, openError);
    if (!file) {
        error = openError;
        return nullptr;
    }
    auto incoming = std::make_unique<Incoming>();
    incoming->file = std::move(*file);
    return incoming;
}

bool Spool::commit(Incoming& incoming, const std::string& sopInstanceUid, std::string& name,
                   int& error) {
    namespace platform = obscurion::platform;
    // The bytes must be on disk before the name exists, or a crash could leave a waiting instance
    // with incomplete contents.
    if (!platform::syncFile(incoming.file.file)) {
        error = errno;
        return false;
    }
    for (;;) {
        name = nextName(sopInstanceUid);
        const platform::Placement placed = platform::placeNewFile(incoming.file, path(name), false);
        if (placed == platform::Placement::placed) break;
        if (placed == platform::Placement::failed) {
            error = incoming.file.error;
            return false;
        }
    }
    platform::closeNewFile(incoming.file);
    if (!platform::syncFolder(folder_)) {
        // errno is saved before the removal can change it. The name is taken back because the
        // caller will report a failure, and waiting would otherwise list the instance.
        error = errno;
        std::error_code ignored;
        fs::remove(path(name), ignored);
        return false;
    }
    return true;
}

void Spool::discard(Incoming& incoming) {
    obscurion::platform::closeNewFile(incoming.file);
    obscurion::platform::discardNewFile(incoming.file);
}

bool Spool::remove(const std::string& name) {
    std::error_code error;
    const bool removed = fs::remove(path(name), error);
    // Without this sync a crash could bring the file back, and its instance would be treated a
    // second time.
    obscurion::platform::syncFolder(folder_);
    return removed;
}

bool Spool::quarantine(const std::string& name, const std::string& quarantine,
                       const std::string& reason, int& error) {
    namespace platform = obscurion::platform;
    if (!makePrivateFolder(quarantine, error)) return false;
    // The reason first: an instance is never in quarantine without it.
    auto file = platform::openNewFile(quarantine);
    if (!file) {
        error = errno;
        return false;
    }
    const std::string text = reason + '\n';
    const bool written = std::fwrite(text.data(), 1, text.size(), file->file) == text.size() &&
                         platform::syncFile(file->file);
    const std::string reasonPath = quarantine + '/' + name + ".reason.txt";
    if (!written ||
        platform::placeNewFile(*file, reasonPath, true) != platform::Placement::placed) {
        error = written ? file->error : errno;
        platform::closeNewFile(*file);
        platform::discardNewFile(*file);
        return false;
    }
    platform::closeNewFile(*file);
    std::error_code code;
    // A rename cannot cross file systems, so the quarantine folder must be on the spool's own. If
    // it fails, the instance stays in the spool while the reason file stays in quarantine.
    fs::rename(path(name), quarantine + '/' + name, code);
    if (code) {
        error = code.value();
        return false;
    }
    platform::syncFolder(quarantine);
    platform::syncFolder(folder_);
    return true;
}

}  // namespace obscurion::net
