#include "PreparedFiles.h"

PreparedFiles::PreparedFiles(std::size_t count, unsigned loaders, std::size_t window, Load load,
                             std::size_t budget)
    : count_(count),
      window_(window < 1 ? 1 : window),
      budget_(budget),
      load_(std::move(load)),
      slots_(window_) {
    loaders_.reserve(loaders);
    for (unsigned i = 0; i < loaders; ++i) loaders_.emplace_back([this] { loaderLoop(); });
}

PreparedFiles::~PreparedFiles() {
    finishAll();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    advanced_.notify_all();
    for (std::thread& loader : loaders_) loader.join();
}

void PreparedFiles::loaderLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The end of a file handed back comes first: the job waits for no
        // task of it, and the loads ahead can wait.
        if (stopping_) return;
        if (runOneFinish(lock)) continue;
        // The next file, once it fits into the window and the budget.
        if (next_ >= count_ || loadersHeld()) {
            ++loadersWaiting_;
            advanced_.wait(lock);
            --loadersWaiting_;
            continue;
        }
        const std::size_t index = next_++;
        std::vector<PreparedFile> done;
        done.swap(done_);
        lock.unlock();
        done.clear();
        PreparedFile file = load_(index);
        lock.lock();
        Slot& slot = slots_[index % window_];
        held_ += file.footprint;
        slot.file = std::move(file);
        slot.ready = true;
        if (jobWaiting_ > 0) loaded_.notify_one();
    }
}

PreparedFile PreparedFiles::take(std::size_t index, PreparedFile done) {
    std::unique_lock lock(mutex_);
    if (!loaders_.empty() && done.fileFormat) done_.push_back(std::move(done));
    if (index >= next_) {
        // No loader has claimed it: loading it here beats waiting.
        next_ = index + 1;
        lock.unlock();
        PreparedFile file = load_(index);
        lock.lock();
        taken_ = index + 1;
        wakeLoaders();
        return file;
    }
    Slot& slot = slots_[index % window_];
    // A loader has it in hand: it is usually done within a moment, sooner
    // than the system puts this thread to sleep and wakes it again. The end
    // of a file handed back is work to do meanwhile.
    for (int spin = 0; !slot.ready && spin < 200; ++spin) {
        if (runOneFinish(lock)) continue;
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    while (!slot.ready) {
        if (runOneFinish(lock)) continue;
        ++jobWaiting_;
        loaded_.wait(lock);
        --jobWaiting_;
    }
    PreparedFile file = std::move(slot.file);
    held_ -= file.footprint;
    slot.ready = false;
    slot.file = PreparedFile{};
    taken_ = index + 1;
    wakeLoaders();
    return file;
}

bool PreparedFiles::loadersHeld() const {
    return next_ >= taken_ + window_ || (held_ >= budget_ && next_ > taken_);
}

void PreparedFiles::wakeLoaders() {
    // Loaders waiting at the edge of the window are woken once half of it is
    // free (and half of the budget), and then load that half in a row: one
    // wake-up for many files.
    if (loadersWaiting_ > 0 && taken_ + window_ >= next_ + (window_ + 1) / 2 &&
        held_ <= budget_ / 2) {
        advanced_.notify_all();
    }
}

void PreparedFiles::finishLater(std::function<void()> write, std::function<void()> place,
                                std::size_t footprint) {
    if (loaders_.empty()) {
        if (write) write();
        place();
        return;
    }
    std::unique_lock lock(mutex_);
    while (finishing_.size() >= window_ || (!finishing_.empty() && finishingHeld_ >= budget_)) {
        if (runOneFinish(lock)) continue;
        ++finishWaiters_;
        finished_.wait(lock);
        --finishWaiters_;
    }
    Finish& task = finishing_.emplace_back();
    task.write = std::move(write);
    task.place = std::move(place);
    task.written = !task.write;
    task.footprint = footprint;
    finishingHeld_ += footprint;
    if (loadersWaiting_ > 0) advanced_.notify_one();
}

void PreparedFiles::finishAll() {
    std::unique_lock lock(mutex_);
    while (!finishing_.empty()) {
        if (runOneFinish(lock)) continue;
        ++finishWaiters_;
        finished_.wait(lock);
        --finishWaiters_;
    }
}

bool PreparedFiles::runOneFinish(std::unique_lock<std::mutex>& lock) {
    if (finishing_.empty()) return false;
    Finish& front = finishing_.front();
    if (front.written && !placing_) {
        // The oldest is written and no other is being placed: its turn.
        std::function<void()> place = std::move(front.place);
        // A task stays in the list while it is placed: finishAll waits for it.
        placing_ = true;
        lock.unlock();
        place();
        // What the task held goes here, on the thread that ran it.
        place = nullptr;
        lock.lock();
        finishingHeld_ -= finishing_.front().footprint;
        finishing_.pop_front();
        placing_ = false;
    } else {
        // Else a write not yet begun, the oldest first; any thread may write
        // while others write or place. Elements of a deque stay where they
        // are while others are added at its end or taken from its front,
        // and a task is taken only once written.
        Finish* next = nullptr;
        for (Finish& task : finishing_) {
            if (!task.written && !task.writing) {
                next = &task;
                break;
            }
        }
        if (!next) return false;
        next->writing = true;
        std::function<void()> write = std::move(next->write);
        lock.unlock();
        write();
        write = nullptr;
        lock.lock();
        next->writing = false;
        next->written = true;
    }
    if (finishWaiters_ > 0) finished_.notify_all();
    // What can be run next may be run by a loader that waits for work.
    if (!finishing_.empty() && loadersWaiting_ > 0) advanced_.notify_one();
    return true;
}
