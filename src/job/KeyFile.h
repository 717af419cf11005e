// The file that keeps the key behind the basic profile's new UIDs, beside
// the settings: the same key gives the same new UIDs in every run.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>
#include <vector>

// The warning given when the file system of `file` (the key or the mapping)
// cannot keep it private, as FAT and exFAT cannot.
std::string notPrivateWarning(const std::string& file);

// Reads the key kept in `file` when it is there, and creates the file with a
// new key (readable and writable by the owner only) when it is not; a file
// that another program creates meanwhile is read instead. Fails with the
// reason when neither works. `warning`, when given, receives a warning
// for the user when the file's file system cannot keep the key private.
OFCondition loadOrCreateUidKey(const std::string& file, std::vector<unsigned char>& key,
                               std::string* warning = nullptr);
