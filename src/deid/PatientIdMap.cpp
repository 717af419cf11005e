/*
 * Searches the entries in the order they were added and builds a new ID from the text of the last
 * one.
 */
#include "PatientIdMap.h"

std::optional<std::string> PatientIdMap::findPatientId(const std::string& oldId) const {
    for (const PatientIdEntry& entry : entries_) {
        if (entry.oldId == oldId) return entry.newId;
    }
    return std::nullopt;
}

std::string PatientIdMap::nextPatientId(const std::string& lastNewId) {
    std::string next = lastNewId;
    if (next.empty()) return "2";
    char& last = next.back();
    if (last >= '0' && last <= '8') {
        ++last;
    } else if (last == '9') {
        // Written before the append, which may move the text and leave `last` dangling; "9" gives
        // "10", "19" gives "110".
        last = '1';
        next += '0';
    } else {
        next += '2';
    }
    return next;
}

bool PatientIdMap::rememberPatientId(const std::string& oldId, const std::string& newId) {
    if (newId.empty()) return false;
    if (findPatientId(oldId)) return true;
    entries_.push_back({oldId, newId});
    return true;
}
