// The file that keeps the key behind the basic profile's new UIDs, beside
// the settings: the same key gives the same new UIDs in every run.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <filesystem>
#include <string>
#include <vector>

// The folder of the user's own key, the same for both programs wherever they
// run: $XDG_DATA_HOME/obscurion, or $HOME/.local/share/obscurion when
// XDG_DATA_HOME is unset or not an absolute path (as the launcher has it);
// empty when HOME is not an absolute path either. The second form reads the
// environment.
std::filesystem::path userKeyFolder(const char* xdgDataHome, const char* home);
std::filesystem::path userKeyFolder();

// The warning given when the file system of `file` (the key or the mapping)
// cannot keep it private, as FAT and exFAT cannot.
std::string notPrivateWarning(const std::string& file);

// The line that tells the user where a new key was made and why it matters.
std::string newKeyNotice(const std::string& file);

// Reads the key kept in `file` when it is there, and creates the file with a
// new key (readable and writable by the owner only) when it is not; in the
// user's key folder, that folder is made when missing (and those above it),
// readable by the owner only, while any other must exist. A file that another
// program creates meanwhile is read instead. Fails with the reason when
// neither works. `warning`, when given, receives a warning for the user when
// the file's file system cannot keep the key private; `made`, when given,
// tells whether this call made the key.
OFCondition loadOrCreateUidKey(const std::string& file, std::vector<unsigned char>& key,
                               std::string* warning = nullptr, bool* made = nullptr);
