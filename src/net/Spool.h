// The spool: the folder where each received instance waits, on disk, until
// its output is placed. An instance is written into a new file that has no
// name yet, synced, and only then named (and the folder synced), so that an
// instance acknowledged to its sender survives a crash, and one that is not
// leaves nothing behind. The names keep the order of arrival:
// "<20 digits>-<SOP Instance UID>.dcm".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform.h"

namespace obscurion::net {

class Spool {
  public:
    explicit Spool(std::string folder);

    // Makes the folder (readable by its owner only) when it is missing and
    // takes it for this spool alone; false with errno's reason in `error`
    // (EBUSY: another gateway has it).
    bool prepare(int& error);
    ~Spool();
    const std::string& folder() const { return folder_; }

    // The instances waiting, in the order they arrived.
    std::vector<std::string> waiting() const;
    std::string path(const std::string& name) const;
    // The name an instance's output would have as a file of a folder run:
    // "<SOP Instance UID>.dcm".
    static std::string instanceName(const std::string& spoolName);

    // An instance being written; it has no name until it is committed.
    struct Incoming {
        obscurion::platform::NewFile file;
    };
    std::unique_ptr<Incoming> begin(int& error);
    // Syncs the written instance, names it after its SOP Instance UID and
    // syncs the folder; `name` receives its name. False with errno's reason
    // in `error`; nothing is named then.
    bool commit(Incoming& incoming, const std::string& sopInstanceUid, std::string& name,
                int& error);
    // Drops an instance that is not to be kept.
    static void discard(Incoming& incoming);

    // Removes a waiting instance whose output is placed.
    bool remove(const std::string& name);
    // Moves a waiting instance into `quarantine` with `<name>.reason.txt`
    // beside it holding `reason`; false with errno's reason in `error`.
    bool quarantine(const std::string& name, const std::string& quarantine,
                    const std::string& reason, int& error);

  private:
    std::string nextName(const std::string& sopInstanceUid);

    std::string folder_;
    std::atomic<std::uint64_t> last_{0};  // the last number given
    // The folder, open and locked while this spool has it: two gateways on
    // one spool would treat its instances twice.
    int lock_ = -1;
};

}  // namespace obscurion::net
