// One file's output while it is made: written into a new file that has no
// final name (unnamed where the system allows, otherwise a locked temporary
// of this program's), read back there by the checks, and given its final
// name only when everything about it is settled. An output that goes
// without having been placed leaves nothing behind.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform.h"

class DcmOutputFileStream;
struct DirectSource;
struct StructureScan;

// The path a file's output goes to; `taken` when something is there already
// that must not be replaced, so nothing may be written.
struct OutputTarget {
    std::string path;
    bool taken = false;
    bool replace = false;  // what is at `path` may be replaced (overwriting)
    // Without overwriting: where the output goes instead when something
    // appears at `path` before it is in place; empty: nowhere else.
    std::string fallback;
    // Whether anything is at `path` has not been looked at: placing the
    // output finds out, and goes to the fallback when something is.
    bool unseen = false;
};

class OutputFile {
  public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes the file with DCMTK's own saveFile, into a new file in `folder`.
    bool writeWithSaveFile(DcmFileFormat& fileFormat, const std::string& folder);
    // Writes the same bytes as saveFile with its defaults, into a new file in
    // `folder` through `buffer`; pixel data stored at the end of `source`
    // (whose structure scan, when given, is the file's as it is) is copied
    // in the kernel rather than through memory.
    bool writeStreaming(DcmFileFormat& fileFormat, const std::string& source,
                        const StructureScan* sourceScan, const std::string& folder,
                        std::vector<char>& buffer);

    // Writes the same bytes as saveFile with its defaults from the source's
    // own bytes and the elements `fileFormat` holds of it (see DirectCopy.h),
    // into a new file in `folder`; `source` names the opened source.
    bool writeDirect(DcmFileFormat& fileFormat, const DirectSource& direct,
                     const std::string& source, const std::string& folder,
                     std::vector<char>& buffer);

    // A path under which the whole written file can be read before it is placed.
    std::string readPath() const;

    // Puts the written file in place at the target or, when something that
    // may not be replaced has appeared there meanwhile, at its fallback;
    // `path` receives where it went, or where it could not go.
    bool place(const OutputTarget& target, std::string& path);
    // Takes a placed file back off `path`, only while that name still leads
    // to it: nothing but this output is ever removed.
    bool unplace(const std::string& path);

  private:
    std::optional<obscurion::platform::NewFile> file_;
    // DCMTK's stream over the file, which closes it when it goes.
    std::unique_ptr<DcmOutputFileStream> stream_;
    bool placed_ = false;
};
