// Files loaded ahead of the job: each file loaded once, handed over in list
// order, never more than the window ahead, and loaders that stop with the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Conditions.h"
#include "PreparedFiles.h"

namespace {

// Counts the loads of each file and how far ahead of the job they went.
struct Loads {
    explicit Loads(std::size_t count) : times(count) {}
    std::vector<std::atomic<int>> times;
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> furthestAhead{0};

    PreparedFile load(std::size_t index) {
        ++times[index];
        const std::size_t ahead = index - std::min(index, taken.load());
        std::size_t seen = furthestAhead.load();
        while (ahead > seen && !furthestAhead.compare_exchange_weak(seen, ahead)) {
        }
        PreparedFile file;
        file.loaded = succeeded(std::to_string(index));
        return file;
    }
};

TEST(PreparedFilesTest, EachFileIsLoadedOnceAndTakenInOrderWithinTheWindow) {
    constexpr std::size_t count = 200;
    constexpr std::size_t window = 4;
    for (const unsigned loaders : {0u, 1u, 3u}) {
        SCOPED_TRACE("loaders " + std::to_string(loaders));
        Loads loads(count);
        {
            PreparedFiles files(count, loaders, window,
                                [&](std::size_t i) { return loads.load(i); });
            PreparedFile done;
            for (std::size_t i = 0; i < count; ++i) {
                PreparedFile file = files.take(i, std::move(done));
                EXPECT_EQ(std::string(file.loaded.text()), std::to_string(i));
                loads.taken = i + 1;
                done = std::move(file);
            }
        }
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(loads.times[i].load(), 1) << i;
        // A loader may start on a file while the job takes the one before.
        EXPECT_LE(loads.furthestAhead.load(), window);
    }
}

TEST(PreparedFilesTest, AJobThatStopsEarlyStopsItsLoaders) {
    constexpr std::size_t count = 1000;
    Loads loads(count);
    {
        PreparedFiles files(count, 3, 4, [&](std::size_t i) { return loads.load(i); });
        for (std::size_t i = 0; i < 3; ++i) files.take(i);
        // Leaving the scope drops the files loaded ahead and joins the loaders.
    }
    int loaded = 0;
    for (const auto& times : loads.times) loaded += times.load();
    EXPECT_LT(loaded, 20);
    EXPECT_GE(loaded, 3);
}

// Loaders stop once the files they loaded ahead hold the budget, however
// wide the window: the job here starts taking only once they have loaded
// that much, so that without the budget they would run to the window's edge.
TEST(PreparedFilesTest, FilesLoadedAheadHoldNoMoreThanTheBudget) {
    constexpr std::size_t count = 100;
    constexpr std::size_t footprint = 1 << 20;
    constexpr std::size_t budget = 4 * footprint;
    constexpr unsigned loaders = 2;
    std::mutex mutex;
    std::condition_variable loadedOne;
    std::size_t loaded = 0;
    std::size_t taken = 0;
    std::size_t furthestAhead = 0;
    {
        PreparedFiles files(
            count, loaders, 64,
            [&](std::size_t i) {
                PreparedFile file;
                file.footprint = footprint;
                file.loaded = succeeded(std::to_string(i));
                std::lock_guard lock(mutex);
                furthestAhead = std::max(furthestAhead, i - std::min(i, taken));
                ++loaded;
                loadedOne.notify_all();
                return file;
            },
            budget);
        {
            std::unique_lock lock(mutex);
            loadedOne.wait(lock, [&] { return loaded >= budget / footprint; });
        }
        for (std::size_t i = 0; i < count; ++i) {
            const PreparedFile file = files.take(i);
            EXPECT_EQ(std::string(file.loaded.text()), std::to_string(i));
            std::lock_guard lock(mutex);
            taken = i + 1;
        }
    }
    // Each loader may have claimed a file just before the budget was full.
    EXPECT_LE(furthestAhead, budget / footprint + loaders);
}

}  // namespace

namespace {

// The end of each file's work handed back to the loaders: writes on any
// thread, each file placed after its own write and in the order handed
// over, and no more handed over and not yet placed than the budget holds.
TEST(PreparedFilesTest, HandedBackWorkIsPlacedInOrderEachAfterItsWriteWithinTheBudget) {
    constexpr std::size_t count = 300;
    constexpr std::size_t footprint = 1 << 20;
    constexpr std::size_t budget = 4 * footprint;
    for (const unsigned loaders : {0u, 1u, 3u}) {
        SCOPED_TRACE("loaders " + std::to_string(loaders));
        std::vector<std::atomic<bool>> written(count);
        std::mutex mutex;
        std::vector<std::size_t> placed;
        std::size_t writtenBeforePlaced = 0;
        std::size_t handedOver = 0;
        std::size_t mostWaiting = 0;
        {
            PreparedFiles files(0, loaders, 64, [](std::size_t) { return PreparedFile{}; },
                                budget);
            for (std::size_t i = 0; i < count; ++i) {
                // Every third file has nothing to write (it failed before).
                std::function<void()> write;
                if (i % 3 != 0) write = [&written, i] { written[i] = true; };
                files.finishLater(
                    std::move(write),
                    [&, i] {
                        const std::lock_guard lock(mutex);
                        if (i % 3 == 0 || written[i]) ++writtenBeforePlaced;
                        placed.push_back(i);
                    },
                    footprint);
                const std::lock_guard lock(mutex);
                ++handedOver;
                mostWaiting = std::max(mostWaiting, handedOver - placed.size());
            }
            files.finishAll();
            const std::lock_guard lock(mutex);
            ASSERT_EQ(placed.size(), count);
        }
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(placed[i], i);
        EXPECT_EQ(writtenBeforePlaced, count);
        EXPECT_LE(mostWaiting, budget / footprint + 1);
    }
}

}  // namespace
