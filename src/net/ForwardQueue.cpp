/*
 * Keeps a queue of output files on disk and sends them to one DICOM destination from a single
 * thread. enqueue() writes an entry file and then adds the entry to the list in memory; run()
 * takes batches from the front, skips what the ledger knows, sends the rest and drops each entry
 * once its outcome is final. The constructor rebuilds the list and the ledger from the state
 * folder, so work left by an earlier run goes on after start(). The list and the set of sent keys
 * are shared between threads under mutex_, which is released during disk and network work.
 */
#include "ForwardQueue.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Platform.h"
#include "PrivateFile.h"
#include "StoreSender.h"

namespace obscurion::net {

namespace fs = std::filesystem;

namespace {

// The first line of every entry file; the output's path follows it.
constexpr char entryHeader[] = "obscurion forward entry 1\n";
constexpr char entryExtension[] = ".entry";
// Outputs sent on one association: few enough that stopping never waits long.
constexpr std::size_t batchSize = 16;

// Zero-padded to 20 digits, the most a 64-bit number needs, so that names sort as their numbers
// do: 7 becomes "00000000000000000007.entry". loadQueue accepts just this form.
std::string entryName(std::uint64_t sequence) {
    char name[32];
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence));
    return name + std::string(entryExtension);
}

// `ok` is false for a file that cannot be opened; an empty file gives true and an empty text, so
// callers that need content test for that themselves.
std::string readWhole(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    ok = static_cast<bool>(in) || in.eof();
    return content.str();
}

// An output's key in the ledger: its SOP Instance UID and the SHA-256 of its
// bytes, so that the same instance anonymized to the same output is known
// again, and a different output of the same instance is not taken for it.
bool outputKey(const fs::path& output, std::string& key, std::string& reason) {
    bool read = false;
    const std::string bytes = readWhole(output, read);
    if (!read || bytes.empty()) {
        reason = std::string("it cannot be read: ") + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    DcmFileFormat format;
    // The meta header is enough here, since it carries the UID; the data set is covered by the
    // digest of the raw bytes.
    if (format.loadFile(output.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_metaOnly)
            .bad()) {
        reason = "it is not a DICOM file";
        return false;
    }
    OFString uid;
    format.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPInstanceUID, uid);
    if (uid.empty()) {
        reason = "it has no SOP Instance UID";
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        reason = "its digest cannot be computed";
        return false;
    }
    // The form is the UID, one space and 64 hex digits, which loadLedger checks when it reads the
    // line back.
    key = uid.c_str();
    key += ' ';
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first: 171 is 10 * 16 + 11 and gives "ab".
        key += hex[digest[i] >> 4];
        key += hex[digest[i] & 15];
    }
    return true;
}

std::string waitingText(std::size_t count) {
    return count == 1 ? "1 instance waits" : std::to_string(count) + " instances wait";
}

}  // namespace

ForwardQueue::ForwardQueue(fs::path stateFolder, Peer destination, std::string callingAeTitle,
                           std::function<void(const std::string& line)> log, Delay firstRetryDelay,
                           Delay maxRetryDelay)
    : stateFolder_(std::move(stateFolder)),
      queueFolder_(stateFolder_ / "queue"),
      failedFolder_(stateFolder_ / "failed"),
      ledgerPath_(stateFolder_ / "sent"),
      sendingPath_(stateFolder_ / "sending"),
      destination_(std::move(destination)),
      callingAeTitle_(std::move(callingAeTitle)),
      log_(std::move(log)),
      firstRetryDelay_(firstRetryDelay),
      maxRetryDelay_(std::max(maxRetryDelay, firstRetryDelay)) {
    // The folders must exist before loadQueue lists one of them. No lock is needed in the loading,
    // as the sending thread does not run before start().
    std::error_code error;
    fs::create_directories(queueFolder_, error);
    fs::create_directories(failedFolder_, error);
    loadLedger();
    loadQueue();
}

ForwardQueue::~ForwardQueue() { stopAndWait(); }

void ForwardQueue::loadLedger() {
    bool read = false;
    std::istringstream lines(readWhole(ledgerPath_, read));
    std::string line;
    // A line cut short by a crash lacks its newline and digest: it is not a key.
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        // With a UID of 20 characters the line has 85, and 85 - 20 - 1 is 64. getline reaches the
        // end of the stream only on a line without a newline, so eof() tells a last line that was
        // cut short.
        if (space != std::string::npos && line.size() - space - 1 == 64 && !lines.eof()) {
            sent_.insert(line);
        }
    }
}

void ForwardQueue::loadQueue() {
    // The entries that were being sent when the last run ended: the
    // destination may have acknowledged some that the ledger lacks.
    bool read = false;
    // Without a "sending" file the text is empty and no entry counts as uncertain.
    std::istringstream sending(readWhole(sendingPath_, read));
    for (std::string name; std::getline(sending, name);) uncertain_.insert(name);
    std::error_code error;
    for (auto it = fs::directory_iterator(queueFolder_, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const bool isEntry = name.size() == 20 + std::strlen(entryExtension) &&
                             name.ends_with(entryExtension) &&
                             std::all_of(name.begin(), name.begin() + 20,
                                         [](char c) { return c >= '0' && c <= '9'; });
        if (!isEntry) {
            // An entry whose writing was cut short never got its name.
            if (name.find(std::string(entryExtension) + ".new") != std::string::npos) {
                fs::remove(it->path(), error);
                // A set error ends the loop, so a leftover that cannot be removed must not leave
                // one behind, or the entries after it would not be loaded.
                error.clear();
            }
            continue;
        }
        bool read = false;
        const std::string text = readWhole(it->path(), read);
        if (!read || !text.starts_with(entryHeader)) continue;
        Entry entry;
        entry.sequence = std::stoull(name.substr(0, 20));
        entry.file = it->path();
        // Everything after the header is the path, with no newline at its end to strip.
        entry.output = text.substr(std::strlen(entryHeader));
        entries_.push_back(std::move(entry));
    }
    // A directory is listed in no particular order; sorting restores the order in which the
    // entries were numbered.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
    // Above the highest number on disk, so a new entry cannot take the file name of a waiting one:
    // after 3 and 7 comes 8.
    if (!entries_.empty()) nextSequence_ = entries_.back().sequence + 1;
}

// True means that the entry is on disk and its folder synced, so it outlasts a crash. The output
// itself is not copied: it must stay at its path until it has been sent.
bool ForwardQueue::enqueue(const fs::path& output) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        // The number is taken under the lock and the file written outside it, so callers can write
        // side by side. A failed write just leaves a gap in the numbers.
        sequence = nextSequence_++;
    }
    Entry entry;
    entry.sequence = sequence;
    entry.file = queueFolder_ / entryName(sequence);
    entry.output = output;
    errno = 0;
    if (!obscurion::platform::createPrivateFile(entry.file.string(),
                                                entryHeader + output.string()) ||
        !obscurion::platform::syncFolder(queueFolder_.string())) {
        // Saved before the removal below, which may change errno.
        const int cause = errno;
        std::error_code error;
        fs::remove(entry.file, error);
        if (log_) {
            log_("ERR: " + output.string() +
                 " cannot be queued for forwarding: " + std::strerror(cause ? cause : EIO));
        }
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Entries written side by side keep the order of their sequence numbers.
        const auto at = std::upper_bound(
            entries_.begin(), entries_.end(), sequence,
            [](std::uint64_t value, const Entry& e) { return value < e.sequence; });
        entries_.insert(at, std::move(entry));
    }
    wake_.notify_all();
    return true;
}

void ForwardQueue::start() {
    std::lock_guard lock(mutex_);
    // Joinable means started and not yet joined, so a second start() does nothing. After
    // stopAndWait() the queue can be started again, which is why stopping_ is reset.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// The thread looks at stopping_ between batches, so a batch under way is finished first. What is
// still queued stays on disk for the next start.
void ForwardQueue::stopAndWait() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // A call from the sending thread itself, as from the log callback, only sets the flag: a
    // thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t ForwardQueue::pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Counts distinct keys, those read from the ledger of earlier runs included.
std::size_t ForwardQueue::acknowledged() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
}

// Doubles up to the limit: with first 1000 and max 10000 the delays are 1000, 2000, 4000, 8000,
// 10000. Comparing with half of max before doubling also keeps a large delay from overflowing.
ForwardQueue::Delay ForwardQueue::nextRetryDelay(Delay previous, Delay first, Delay max) {
    if (previous.count() <= 0) return std::min(first, max);
    return previous >= max / 2 ? max : std::min(previous * 2, max);
}

std::string ForwardQueue::destinationText() const {
    return destination_.aeTitle + "@" + destination_.host + ":" + std::to_string(destination_.port);
}

void ForwardQueue::run() {
    Delay delay{0};
    auto nextTry = std::chrono::steady_clock::now();
    for (;;) {
        std::deque<Entry> batch;
        {
            std::unique_lock lock(mutex_);
            // Checked again after each wake-up: a new entry wakes the thread, but does not shorten
            // the wait after a failed try.
            while (!stopping_ && (entries_.empty() || std::chrono::steady_clock::now() < nextTry)) {
                if (entries_.empty())
                    wake_.wait(lock);
                else
                    wake_.wait_until(lock, nextTry);
            }
            if (stopping_) return;
            // Copies: the entries stay in entries_ until drop() takes them out, so whatever is not
            // settled in this round is at the front again in the next.
            for (std::size_t i = 0; i < entries_.size() && batch.size() < batchSize; ++i) {
                batch.push_back(entries_[i]);
            }
        }
        std::string reason;
        std::size_t notSent = 0;
        {
            // What cannot be sent now stays queued for the next try.
            std::vector<fs::path> files;
            // Runs parallel to `files`: sending[i] is the entry and key of files[i], and the
            // sender reports outcomes by that index.
            std::vector<std::pair<Entry, std::string>> sending;
            std::set<std::string> keys;
            for (Entry& entry : batch) {
                std::string key, why;
                if (!outputKey(entry.output, key, why)) {
                    if (log_) {
                        log_("Forwarding of " + entry.output.string() + " to " + destinationText() +
                             " failed: " + why);
                    }
                    // Waiting would not help an output without a key, so it goes to the failed
                    // folder and does not count as notSent, which would delay the rest.
                    drop(entry, true, why);
                    continue;
                }
                bool known = false;
                {
                    std::lock_guard lock(mutex_);
                    known = sent_.count(key) > 0;
                }
                if (known) {
                    if (log_) {
                        log_("Forwarding of " + entry.output.string() + " to " + destinationText() +
                             " skipped: the destination acknowledged the same output before");
                    }
                    drop(entry, false);
                    continue;
                }
                // The same output twice in one batch: the second waits for the first's answer.
                if (!keys.insert(key).second) continue;
                files.push_back(entry.output);
                sending.emplace_back(entry, key);
            }
            StoreSender sender(destination_, callingAeTitle_);
            if (!files.empty()) resolveUncertain(sender, files, sending);
            // Tested again because resolveUncertain may have taken out the last file.
            if (!files.empty()) {
                markSending(sending);
                sender.send(files, [&](std::size_t i, const StoreOutcome& outcome) {
                    const auto& [entry, key] = sending[i];
                    switch (outcome.state) {
                        case StoreOutcome::State::stored:
                            if (acknowledgedHook_) acknowledgedHook_();
                            // The ledger comes before the drop. In the other order, a crash in
                            // between would lose the record of an acknowledged output, and
                            // queueing it again would send it twice.
                            if (!recordSent(key) && log_) {
                                log_("ERR: the forward ledger " + ledgerPath_.string() +
                                     " cannot be written: " + std::strerror(errno));
                            }
                            if (log_) {
                                log_("Forwarding of " + entry.output.string() + " to " +
                                     destinationText() + " ended successfully");
                            }
                            drop(entry, false);
                            break;
                        case StoreOutcome::State::notSent:
                            // The entry stays queued. If the destination may have stored it
                            // although no answer came, its name goes into uncertain_, and the next
                            // round asks before sending again.
                            ++notSent;
                            if (outcome.maybeStored)
                                uncertain_.insert(entry.file.filename().string());
                            reason = outcome.reason;
                            break;
                        case StoreOutcome::State::refused:
                        // Both outcomes are final for this entry: it is set aside with its reason
                        // instead of being tried again.
                        case StoreOutcome::State::unreadable:
                            if (log_) {
                                log_("Forwarding of " + entry.output.string() + " to " +
                                     destinationText() + " failed: " + outcome.reason);
                            }
                            drop(entry, true, outcome.reason);
                            break;
                    }
                });
                std::error_code error;
                fs::remove(sendingPath_, error);
            }
        }
        // Nothing has to wait, so the next batch follows at once: 40 entries go in rounds of 16,
        // 16 and 8. A single instance not sent is enough to start or lengthen the delay.
        if (notSent == 0) {
            delay = Delay{0};
            nextTry = std::chrono::steady_clock::now();
            continue;
        }
        delay = nextRetryDelay(delay, firstRetryDelay_, maxRetryDelay_);
        nextTry = std::chrono::steady_clock::now() + delay;
        if (log_) {
            char seconds[32];
            // Delays count milliseconds: 1500 is shown as 1.5.
            std::snprintf(seconds, sizeof seconds, "%.3g", delay.count() / 1000.0);
            log_("INF: Forwarding to " + destinationText() + " not possible now (" + reason +
                 "): " + waitingText(pending()) + ", next try in " + seconds + " s");
        }
    }
}

// Takes the entries the destination already holds out of both lists, which stay parallel. Either
// may come back empty.
void ForwardQueue::resolveUncertain(StoreSender& sender, std::vector<fs::path>& files,
                                    std::vector<std::pair<Entry, std::string>>& sending) {
    std::vector<std::size_t> asked;
    std::vector<fs::path> askedFiles;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        if (uncertain_.count(sending[i].first.file.filename().string())) {
            // Keeps the position in `sending`, as answers come by position among the asked: if
            // entries 1 and 3 are uncertain, held[1] is about sending[3].
            asked.push_back(i);
            askedFiles.push_back(files[i]);
        }
    }
    if (asked.empty()) return;
    // Asked of the destination first, so that what it holds is not sent twice;
    // what it cannot tell is sent again.
    const auto held = sender.held(askedFiles);
    std::set<std::size_t> done;
    for (std::size_t j = 0; j < asked.size(); ++j) {
        const auto& [entry, key] = sending[asked[j]];
        // Erased whatever the answer, as the entry is now either dropped or sent again; a new
        // doubt puts it back.
        uncertain_.erase(entry.file.filename().string());
        if (held[j] != true) continue;
        recordSent(key);
        if (log_) {
            log_("Forwarding of " + entry.output.string() + " to " + destinationText() +
                 " skipped: the destination holds it already");
        }
        drop(entry, false);
        done.insert(asked[j]);
    }
    // Built anew rather than erased in place, which would shift the positions that `done` holds.
    std::vector<fs::path> keptFiles;
    std::vector<std::pair<Entry, std::string>> kept;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        if (done.count(i)) continue;
        keptFiles.push_back(files[i]);
        kept.push_back(sending[i]);
    }
    files = std::move(keptFiles);
    sending = std::move(kept);
}

void ForwardQueue::markSending(const std::vector<std::pair<Entry, std::string>>& sending) {
    // On disk before the first of them goes: after a crash, these are asked about.
    std::string names;
    for (const auto& item : sending) names += item.first.file.filename().string() + "\n";
    // Written beside the real file, synced and then renamed over it, so a reader finds the old
    // list or the new one, not half of one.
    const fs::path temporary = sendingPath_.string() + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return;
    bool ok = std::fwrite(names.data(), 1, names.size(), file) == names.size();
    // The call stands before `&& ok` so that it runs even after a failed write; in the next line
    // this makes sure the file is closed.
    ok = obscurion::platform::syncFile(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    std::error_code error;
    if (ok) fs::rename(temporary, sendingPath_, error);
    if (ok && !error) obscurion::platform::syncFolder(stateFolder_.string());
}

// The set and the file have separate mutexes, so pending() and enqueue() do not wait for the disk.
// The key counts as sent for this run even when false is returned.
bool ForwardQueue::recordSent(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        sent_.insert(key);
    }
    // Appended and on disk before the entry goes: a crash in between leaves
    // an entry that the ledger then skips.
    std::lock_guard lock(ledgerMutex_);
    std::FILE* ledger = std::fopen(ledgerPath_.c_str(), "a");
    if (!ledger) return false;
    // The newline completes the record: loadLedger passes over a last line without it.
    const std::string line = key + "\n";
    bool ok = std::fwrite(line.data(), 1, line.size(), ledger) == line.size();
    ok = obscurion::platform::syncFile(ledger) && ok;
    ok = std::fclose(ledger) == 0 && ok;
    return ok;
}

// Takes the entry off the list and its file out of the queue folder; the output it names is left
// alone.
void ForwardQueue::drop(const Entry& entry, bool failed, const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        // Found by number, not by position, because enqueue() may have changed the list since the
        // batch was copied.
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.sequence == entry.sequence; }),
                       entries_.end());
    }
    std::error_code error;
    // A failed entry is kept aside with its reason, for whoever looks into why.
    if (failed) {
        fs::rename(entry.file, failedFolder_ / entry.file.filename(), error);
        if (!error) {
            // Same number, other ending: "00000000000000000007.reason" lies beside the entry.
            std::ofstream(failedFolder_ / (entry.file.stem().string() + ".reason"))
                << reason << "\n";
        }
    }
    // Also when the move failed: an entry file left in the queue folder would be loaded and tried
    // again at the next start.
    if (!failed || error) fs::remove(entry.file, error);
}

}  // namespace obscurion::net
