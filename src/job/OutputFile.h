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

#include "JobTypes.h"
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

// The folder a run's outputs go to, opened once and kept open for the run,
// so that every output and sub-folder is made from that opening: the folder
// replaced by a link meanwhile, or a sub-folder replaced by one, never leads
// an output elsewhere.
class OutputFolders {
  public:
    OutputFolders() = default;
    ~OutputFolders();
    OutputFolders(const OutputFolders&) = delete;
    OutputFolders& operator=(const OutputFolders&) = delete;

    // The descriptor of the folder `relative` below the folder `root`
    // (opened the first time, and again only for another root), its
    // sub-folders made as needed; -1 with errno's value in `error`. The
    // answer is the caller's to close unless it is rootDescriptor().
    int open(const std::string& root, const std::string& relative, int& error);
    int rootDescriptor() const { return root_; }

  private:
    std::string rootPath_;
    int root_ = -1;
};

// "Can't save file to 'path'." and, when the system said why, its reason:
// "Can't save file to 'path': No space left on device."
std::string cannotSaveText(const std::string& path, int error);

class OutputFile {
  public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where the new file is made: the open folder `folder` (whose path is
    // `folderPath`), which the output keeps open until it goes when
    // `owned`. Before any of the writes below.
    void setFolder(int folder, const std::string& folderPath, bool owned);
    // Counts the output in `counts` (when given) as written directly or
    // encoded once it is placed, and no longer once it is taken back.
    void countInto(WriteCounts* counts, bool direct) {
        counts_ = counts;
        direct_ = direct;
    }

    // Keeps the bytes writeStreaming writes in `encoded` (but trailing pixel
    // data copied in the kernel), where they take no more than `limit` bytes,
    // so that the checks read them without reading the file.
    void keepEncoded(std::string* encoded, std::size_t limit) {
        encoded_ = encoded;
        encodedLimit_ = limit;
    }
    // The bytes kept, or null when they were not (the file must be read).
    const std::string* encoded() const {
        return encoded_ && !encoded_->empty() ? encoded_ : nullptr;
    }

    // Writes the file with DCMTK's own saveFile, into a new file in the folder.
    bool writeWithSaveFile(DcmFileFormat& fileFormat);
    // Writes the same bytes as saveFile with its defaults, into a new file in
    // the folder through `buffer`; pixel data stored at the end of `source`
    // (whose structure scan, when given, is the file's as it is) is copied
    // in the kernel rather than through memory.
    bool writeStreaming(DcmFileFormat& fileFormat, const std::string& source,
                        const StructureScan* sourceScan, std::vector<char>& buffer);

    // Writes the same bytes as saveFile with its defaults from the source's
    // own bytes and the elements `fileFormat` holds of it (see DirectCopy.h),
    // into a new file in the folder; `source` names the opened source.
    bool writeDirect(DcmFileFormat& fileFormat, const DirectSource& direct,
                     const std::string& source, std::vector<char>& buffer);

    // A path under which the whole written file can be read before it is placed.
    std::string readPath() const;

    // Puts the written file in place at the target or, when something that
    // may not be replaced has appeared there meanwhile, at its fallback;
    // `path` receives where it went, or where it could not go. With
    // `alreadyThere` given, a name that may not be replaced but holds
    // exactly the written bytes (an earlier run's output of the same input)
    // counts as the output's place: true, nothing placed, and that flag set.
    bool place(const OutputTarget& target, std::string& path, bool* alreadyThere = nullptr);
    // Whether the file at `path`, a name in the output's folder, holds
    // exactly the written bytes; the output is not placed yet.
    bool holds(const std::string& path);
    // Takes a placed file back off `path`, only while that name still leads
    // to it: nothing but this output is ever removed.
    bool unplace(const std::string& path);

    // The system's reason (errno's value) for the write or placement that
    // failed last (EEXIST when the name and its fallback are taken); 0 when
    // there is none (DCMTK could not encode the data set).
    int error() const { return error_; }
    void setError(int error) { error_ = error; }

  private:
    // Opens the new file in the folder; false with the reason noted.
    bool open();
    // Notes the reason of a failed write.
    bool wrote(bool good);

    std::optional<obscurion::platform::NewFile> file_;
    // DCMTK's stream over the file, which closes it when it goes.
    std::unique_ptr<DcmOutputFileStream> stream_;
    bool placed_ = false;
    WriteCounts* counts_ = nullptr;
    bool direct_ = false;
    int folder_ = -1;
    std::string folderPath_;
    bool ownsFolder_ = false;
    int error_ = 0;
    std::string* encoded_ = nullptr;
    std::size_t encodedLimit_ = 0;
};
