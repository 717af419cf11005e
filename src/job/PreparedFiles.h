// Files loaded ahead of the one being processed. Loading (opening, the
// structure scan and DCMTK's parse) depends on nothing but the file itself;
// everything after it (patient numbering, output placement, reports, log
// lines) depends on the order of the list and stays on the job's thread.
// Loader threads take the next files of the list, at most a small window
// ahead of the job; the job takes each file in list order, and loads it
// itself when no loader has taken it yet, so that no thread waits while
// there is a file to load.
//
// What the job hands back (finishLater) is the end of a file's work that
// follows its changes: writing its output, then placing it and reporting.
// The writes run on any thread, beside each other; the placements one at a
// time in the order handed over. A loader takes them before it loads
// further, and the job's thread while it would otherwise wait: both threads
// do the work, the order stays the list's.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/ofstd/ofcond.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DirectCopy.h"
#include "LeakCheck.h"
#include "Platform.h"
#include "StructureScan.h"

// One file as loading leaves it. The source stays open while the output is
// written: values DCMTK has not loaded are read from it then.
struct PreparedFile {
    std::unique_ptr<obscurion::platform::SourceFile> source;
    std::unique_ptr<DcmFileFormat> fileFormat;
    OFCondition loaded;
    std::optional<StructureScan> scan;  // of a file that was scanned
    // Of a file whose output is written from its own bytes: then only some
    // of its elements are in `fileFormat`.
    std::optional<DirectSource> direct;
    // With the profile on: the values its leak check looks for in the
    // output, noted from the file as loaded (see AnonymizationJob::notedValues).
    std::unique_ptr<LeakCheck> leakCheck;
    // What it holds in memory of its source, roughly: the loaders hold no
    // more than a budget of it ahead of the job.
    std::size_t footprint = 0;
};

class PreparedFiles {
  public:
    using Load = std::function<PreparedFile(std::size_t index)>;

    // Starts `loaders` threads (none: every file is loaded by take()) over
    // files 0 .. count-1, each at most `window` files ahead of the last taken,
    // and none while the files loaded ahead hold `budget` bytes (their
    // footprints) or more.
    PreparedFiles(std::size_t count, unsigned loaders, std::size_t window, Load load,
                  std::size_t budget = DefaultBudget);
    static constexpr std::size_t DefaultBudget = std::size_t{4} << 20;
    // Stops the loaders; files loaded but not taken are dropped.
    ~PreparedFiles();
    PreparedFiles(const PreparedFiles&) = delete;
    PreparedFiles& operator=(const PreparedFiles&) = delete;

    // File `index`, loaded; indexes are taken once each, in increasing order.
    // `done` is the file taken before, finished with: a loader frees it,
    // as the thread that made most of its memory (freeing memory of another
    // thread's making takes a lock that both threads then contend for).
    PreparedFile take(std::size_t index, PreparedFile done = {});

    // Hands over the end of a file's work in two parts: `write`, which may
    // run beside other writes on any thread once handed over (or be empty),
    // and `place`, which runs once `write` has, after the `place` of every
    // task handed over before and before any handed over after it. With no
    // loader, both run here and now. At most `window` tasks wait, and no
    // more once those waiting hold the budget (their `footprint`s, what each
    // holds in memory until placed): one more runs the work that can be run
    // here, or waits for it.
    void finishLater(std::function<void()> write, std::function<void()> place,
                     std::size_t footprint = 0);
    // Returns once every task handed over has run, running some here.
    void finishAll();

  private:
    void loaderLoop();
    // Runs one part of a task handed over: the oldest task's `place` when
    // it is written and no other is being placed, else the oldest `write`
    // that no thread has begun (with the mutex held, released meanwhile);
    // false when there was none.
    bool runOneFinish(std::unique_lock<std::mutex>& lock);
    void wakeLoaders();  // with the mutex held

    struct Slot {
        bool ready = false;
        PreparedFile file;
    };

    // Whether a loader must wait before it claims the next file.
    bool loadersHeld() const;

    const std::size_t count_;
    const std::size_t window_;
    const std::size_t budget_;
    std::size_t held_ = 0;  // the footprints of the files loaded and not yet taken
    Load load_;
    std::mutex mutex_;
    std::condition_variable loaded_;    // a slot became ready
    std::condition_variable advanced_;  // the job took a file, or stopped
    std::size_t next_ = 0;              // the first file no one has claimed
    std::size_t taken_ = 0;             // the files the job has taken
    bool stopping_ = false;
    int jobWaiting_ = 0;
    int loadersWaiting_ = 0;
    std::vector<Slot> slots_;         // file i in slot i % window
    std::vector<PreparedFile> done_;  // finished files for a loader to free
    struct Finish {
        std::function<void()> write;
        std::function<void()> place;
        bool writing = false;
        bool written = false;
        std::size_t footprint = 0;
    };
    std::deque<Finish> finishing_;      // the tasks handed over, oldest first, until placed
    bool placing_ = false;              // a thread runs the oldest's `place`
    std::size_t finishingHeld_ = 0;     // the footprints of the tasks handed over
    std::condition_variable finished_;  // a part of a task ended
    int finishWaiters_ = 0;
    std::vector<std::thread> loaders_;
};
