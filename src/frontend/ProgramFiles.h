// The files both programs keep in their folder (the working directory: an
// empty base keeps the names relative, as they are shown in messages), and
// the key, which is the user's own wherever the programs run.
#pragma once

#include <filesystem>

// Where the key is kept when no other is named: an obscurion.key in the
// working directory when there is one (a folder that has its key keeps
// it), else the user's own in userKeyFolder() (KeyFile.h), else
// obscurion.key in the working directory after all.
std::filesystem::path defaultKeyFile();

struct ProgramFiles {
    explicit ProgramFiles(const std::filesystem::path& base = {})
        : config(base / "config.dat"),
          log(base / "Obscurion.log"),
          extendedConfig(base / "obscurion.conf"),
          uidKey(base.empty() ? defaultKeyFile() : base / "obscurion.key"),
          keepWords(base / "keep-words.txt") {}

    std::filesystem::path config;          // the settings record
    std::filesystem::path log;             // the log
    std::filesystem::path extendedConfig;  // the choices config.dat has no item for
    std::filesystem::path uidKey;          // the key behind the basic profile's new UIDs
    std::filesystem::path keepWords;       // the words --blank-all-text leaves, if not built in
};
