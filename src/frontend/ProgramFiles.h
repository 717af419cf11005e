// The files both programs keep in their folder (the working directory: an
// empty base keeps the names relative, as they are shown in messages).
#pragma once

#include <filesystem>

struct ProgramFiles {
    explicit ProgramFiles(const std::filesystem::path& base = {})
        : config(base / "config.dat"),
          log(base / "Obscurion.log"),
          extendedConfig(base / "obscurion.conf"),
          uidKey(base / "obscurion.key"),
          keepWords(base / "keep-words.txt") {}

    std::filesystem::path config;          // the settings record
    std::filesystem::path log;             // the log
    std::filesystem::path extendedConfig;  // the choices config.dat has no item for
    std::filesystem::path uidKey;          // the key behind the basic profile's new UIDs
    std::filesystem::path keepWords;       // the words --blank-all-text leaves, if not built in
};
