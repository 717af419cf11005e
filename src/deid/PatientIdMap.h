// The patients met in one run and the new Patient ID given to each, in the
// order they were met. The last one added is the base of the next new ID.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct PatientIdEntry {
    std::string oldId;
    std::string newId;
};

class PatientIdMap {
  public:
    // The new ID of the patient whose old ID is exactly `oldId`, if known.
    std::optional<std::string> findPatientId(const std::string& oldId) const;
    // The ID that follows `lastNewId`: only its last character is looked at.
    static std::string nextPatientId(const std::string& lastNewId);
    // Remembers the pair unless `oldId` is known already; true when the map
    // holds `oldId` afterwards. An empty or blank Patient ID is a patient of
    // its own, kept under the empty key. False, with nothing added, when
    // `newId` is empty.
    bool rememberPatientId(const std::string& oldId, const std::string& newId);

    bool empty() const { return entries_.empty(); }
    const std::vector<PatientIdEntry>& entries() const { return entries_; }

  private:
    std::vector<PatientIdEntry> entries_;
};
