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
        // The next file, once it fits into the window and the budget.
        while (!stopping_ && next_ < count_ && loadersHeld()) {
            ++loadersWaiting_;
            advanced_.wait(lock);
            --loadersWaiting_;
        }
        if (stopping_ || next_ >= count_) return;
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
    // than the system puts this thread to sleep and wakes it again.
    for (int spin = 0; !slot.ready && spin < 200; ++spin) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    while (!slot.ready) {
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
