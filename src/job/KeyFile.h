// The file that keeps the key behind the basic profile's new UIDs, beside
// the settings: the same key gives the same new UIDs in every run.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>
#include <vector>

// Reads the key kept in `file` when it is there, and creates the file with a
// new key (readable and writable by the owner only) when it is not; a file
// that another program creates meanwhile is read instead. Fails with the
// reason when neither works.
OFCondition loadOrCreateUidKey(const std::string& file, std::vector<unsigned char>& key);
