#include "ProgramFiles.h"

#include <system_error>

#include "KeyFile.h"

namespace fs = std::filesystem;

fs::path defaultKeyFile() {
    constexpr const char* name = "obscurion.key";
    // Anything of the name counts, even a link: the key's own checks refuse
    // what cannot be a key, rather than another key being used instead.
    std::error_code error;
    if (fs::symlink_status(name, error).type() != fs::file_type::not_found && !error) return name;
    const fs::path folder = userKeyFolder();
    return folder.empty() ? fs::path(name) : folder / name;
}
