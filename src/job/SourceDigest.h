// The SHA-256 of everything one source holds, read through its opening the
// first time it is asked for and kept: the few values made of a source's
// own bytes (the meta instance UID DCMTK would make up, the profile's name
// of a file without an instance UID) read the source once between them.
// Owned by the file's task.
#pragma once

#include <array>
#include <optional>

#include "Platform.h"

class SourceDigest {
  public:
    using Bytes = std::array<unsigned char, 32>;
    // `source` may be null (a file that was never opened): it has no digest.
    explicit SourceDigest(const obscurion::platform::SourceFile* source) : source_(source) {}

    // Null when the source cannot be read whole.
    const Bytes* get();

  private:
    const obscurion::platform::SourceFile* source_;
    bool done_ = false;
    std::optional<Bytes> digest_;
};
