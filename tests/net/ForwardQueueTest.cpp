// The forward queue against real destinations: every output arrives once,
// outputs wait on disk while the destination is down and across a restart,
// and an output the destination acknowledged is never sent again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ForwardQueue.h"
#include "NetTestSupport.h"
#include "OrthancPeer.h"
#include "Storescp.h"

namespace {

using namespace net_testing;
using testing_support::net::waitUntil;
using namespace std::chrono_literals;
using obscurion::net::ForwardQueue;
using obscurion::net::Peer;
using testing_support::readAttribute;
using testing_support::TempDir;
using testing_support::writeDicom;

// The log lines the queue writes, from its own thread.
class Lines {
  public:
    // The returned function holds a bare pointer to this object, so a Lines must outlive every
    // queue that logs through it. In the fixture it does: a test's local queues are destroyed
    // before the fixture's members.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    // How many lines hold `text`.
    std::size_t count(const std::string& text) const {
        // A test polls while the queue's thread appends, and an append can move the whole vector,
        // so reading takes the same mutex as writing.
        std::lock_guard lock(mutex_);
        // A line that holds the text twice still counts once. The match is a plain substring, so
        // the text must be one that no other kind of line contains.
        return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& line : lines_) text += line + "\n";
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ForwardQueueTest : public ::testing::Test {
  protected:
    // An anonymized output as the job places it; its SOP Instance UID.
    std::string output(const std::string& name) {
        // Outputs of one test share the study UID and differ in the first argument, which carries
        // the file name. The UID is read back from the file, so later comparisons use what is
        // really on disk.
        writeDicom(outputs / name, studyInstance("ANON-" + name, "", study));
        return readAttribute(outputs / name, DCM_SOPInstanceUID).value;
    }
    // Each call builds a new queue on the same state folder; calling it again after the first
    // queue is gone is how the tests play a restart. Nothing is sent until the test calls start().
    std::unique_ptr<ForwardQueue> queue(const Peer& destination) {
        return std::make_unique<ForwardQueue>(state.path(), destination, "OBSCURION", lines.sink(),
                                              20ms, 200ms);
    }
    TempDir outputs;
    TempDir state;
    // One log for all queues a test builds through queue(), so counts add up across a queue and
    // its successor.
    Lines lines;
    std::string study = newUid();
};

// The tests hold this against pending(): three waiting outputs mean three files, and a drained
// queue leaves none.
std::size_t queueFiles(const TempDir& state) {
    return testing_support::filesIn(state / "queue").size();
}

TEST_F(ForwardQueueTest, ForwardsEveryOutputToOrthancOnceAndLogsEach) {
    OrthancPeer orthanc("FWDDEST");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    // A set would hide a second delivery of the same UID; the count of success lines further down
    // is what shows that each output went once.
    std::set<std::string> uids;
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"}) uids.insert(output(name));

    auto forward = queue({"FWDDEST", "127.0.0.1", orthanc.dicomPort()});
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"})
        ASSERT_TRUE(forward->enqueue(outputs / name));
    forward->start();
    ASSERT_TRUE(waitUntil([&] { return forward->pending() == 0; })) << lines.all();

    std::set<std::string> arrived;
    for (auto& tags : orthanc.allTags()) arrived.insert(tags["SOPInstanceUID"]);
    EXPECT_EQ(arrived, uids);
    EXPECT_EQ(lines.count("ended successfully"), 3u) << lines.all();
    // Pins the whole line: the output's full path, then the destination as AE@HOST:PORT.
    EXPECT_EQ(lines.count("Forwarding of " + (outputs / "a.dcm").string() +
                          " to FWDDEST@127.0.0.1:" + std::to_string(orthanc.dicomPort()) +
                          " ended successfully"),
              1u)
        << lines.all();
    EXPECT_EQ(queueFiles(state), 0u);
}

TEST_F(ForwardQueueTest, OutputsWaitWhileOrthancIsDownThenGoOnceItIsBack) {
    OrthancPeer orthanc("FWDDEST");
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"}) output(name);

    // The peer's port is known before Orthanc starts, so the queue can be aimed at a port where
    // nothing answers yet.
    auto forward = queue({"FWDDEST", "127.0.0.1", orthanc.dicomPort()});
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"})
        ASSERT_TRUE(forward->enqueue(outputs / name));
    forward->start();
    // Several tries fail, each told in the log, and nothing is lost.
    ASSERT_TRUE(waitUntil([&] { return lines.count("not possible now") >= 3; })) << lines.all();
    // A destination that can't be reached is no failure of the output: all three stay pending and
    // keep their files, whatever the number of tries.
    EXPECT_EQ(forward->pending(), 3u);
    EXPECT_EQ(queueFiles(state), 3u);
    // No output has left the queue yet, so each line about a failed try must also tell that 3
    // instances wait.
    EXPECT_EQ(lines.count("3 instances wait"), lines.count("not possible now")) << lines.all();

    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    ASSERT_TRUE(waitUntil([&] { return forward->pending() == 0; })) << lines.all();
    EXPECT_EQ(orthanc.instanceCount(), 3u);
    EXPECT_EQ(lines.count("ended successfully"), 3u) << lines.all();

    // Down again and back, on the same ports and storage: what it held stays, once.
    orthanc.stop();
    output("d.dcm");
    ASSERT_TRUE(forward->enqueue(outputs / "d.dcm"));
    ASSERT_TRUE(waitUntil([&] { return lines.count("not possible now") >= 4; })) << lines.all();
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    ASSERT_TRUE(waitUntil([&] { return forward->pending() == 0; })) << lines.all();
    // Three from before the stop plus d.dcm.
    EXPECT_EQ(orthanc.instanceCount(), 4u);
}

TEST_F(ForwardQueueTest, AQueueRebuiltOnItsFolderResumesAndSendsEachOutputOnce) {
    Storescp destination("FWDDEST");
    ASSERT_TRUE(destination.start());
    const Peer peer{"FWDDEST", "127.0.0.1", destination.port()};
    // A multiset, because the receiver's list is compared whole: an output delivered twice would
    // stand there twice and break the equality.
    std::multiset<std::string> uids;
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm", "d.dcm"}) uids.insert(output(name));

    {
        // Queued and on disk before enqueue returns; never started.
        auto first = queue(peer);
        for (const char* name : {"a.dcm", "b.dcm", "c.dcm", "d.dcm"}) {
            ASSERT_TRUE(first->enqueue(outputs / name));
        }
        EXPECT_EQ(queueFiles(state), 4u);
    }
    EXPECT_EQ(destination.receivedCount(), 0u);
    {
        // Shares only the folder with the first queue, so the four pending entries can come from
        // nowhere but the disk.
        auto second = queue(peer);
        EXPECT_EQ(second->pending(), 4u);
        second->start();
        ASSERT_TRUE(waitUntil([&] { return second->pending() == 0; })) << lines.all();
    }
    EXPECT_EQ(destination.receivedInstances(), uids);

    // The same outputs again (a modality that sends the study twice): known
    // to the ledger, skipped; an output that changed is sent.
    auto third = queue(peer);
    EXPECT_EQ(third->pending(), 0u);
    EXPECT_EQ(third->acknowledged(), 4u);
    // enqueue answers true for known outputs too. a.dcm twice and b.dcm once give the three skip
    // lines expected below.
    for (const char* name : {"a.dcm", "b.dcm", "a.dcm"})
        ASSERT_TRUE(third->enqueue(outputs / name));
    // The new c.dcm keeps its path and its SOP Instance UID and differs only in content, so
    // neither path nor UID alone may decide that an output is known.
    const std::string changed = readAttribute(outputs / "c.dcm", DCM_SOPInstanceUID).value;
    auto content = studyInstance("ANON-c2", "", study);
    content.attributes.push_back({DCM_SOPInstanceUID, changed});
    writeDicom(outputs / "c.dcm", content);
    ASSERT_TRUE(third->enqueue(outputs / "c.dcm"));
    third->start();
    ASSERT_TRUE(waitUntil([&] { return third->pending() == 0; })) << lines.all();
    EXPECT_EQ(lines.count("skipped: the destination acknowledged the same output before"), 3u)
        << lines.all();
    // The UID of c.dcm now stands twice in the multiset: five deliveries of four distinct UIDs.
    uids.insert(changed);
    EXPECT_EQ(destination.receivedInstances(), uids);
}

TEST_F(ForwardQueueTest, OutputsEnqueuedFromSeveralThreadsWhileSendingAllGoOnce) {
    Storescp destination("FWDDEST");
    ASSERT_TRUE(destination.start());
    constexpr int threads = 4, each = 25;
    std::multiset<std::string> uids;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < each; ++i)
            uids.insert(output(std::to_string(t) + "-" + std::to_string(i)));
    }
    auto forward = queue({"FWDDEST", "127.0.0.1", destination.port()});
    // Started before the threads, so that entries are added while others are being sent.
    forward->start();
    std::vector<std::thread> receivers;
    // An ASSERT in a worker would only leave the lambda, not the test, so the workers count
    // refusals and the main thread checks the sum.
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while the thread runs; the rest is captured by
        // reference and lives past the joins.
        receivers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                if (!forward->enqueue(outputs / (std::to_string(t) + "-" + std::to_string(i))))
                    ++refused;
            }
        });
    }
    // Joined before waiting on pending(), which can be 0 for a moment while a thread still has
    // outputs to add.
    for (auto& receiver : receivers) receiver.join();
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(waitUntil([&] { return forward->pending() == 0; })) << lines.all();
    EXPECT_EQ(destination.receivedInstances(), uids);
    EXPECT_EQ(lines.count("ended successfully"), static_cast<std::size_t>(threads * each));
    EXPECT_EQ(queueFiles(state), 0u);
}

TEST_F(ForwardQueueTest, AnOutputThatCannotBeSentFailsOnceAndIsKeptAside) {
    Storescp destination("FWDDEST");
    ASSERT_TRUE(destination.start());
    output("good.dcm");
    testing_support::writeBytes(outputs / "text.dcm", "not DICOM");

    auto forward = queue({"FWDDEST", "127.0.0.1", destination.port()});
    ASSERT_TRUE(forward->enqueue(outputs / "text.dcm"));
    // This file never exists. enqueue accepts it all the same, as it does the text file; both are
    // found out only when their turn to be sent comes.
    ASSERT_TRUE(forward->enqueue(outputs / "missing.dcm"));
    ASSERT_TRUE(forward->enqueue(outputs / "good.dcm"));
    forward->start();
    // Reaches 0 although two outputs never went: a failed entry leaves the queue and doesn't hold
    // up good.dcm behind it.
    ASSERT_TRUE(waitUntil([&] { return forward->pending() == 0; })) << lines.all();
    EXPECT_EQ(lines.count(" failed: "), 2u) << lines.all();
    EXPECT_EQ(lines.count("Forwarding of " + (outputs / "text.dcm").string()), 1u) << lines.all();
    EXPECT_EQ(lines.count("ended successfully"), 1u) << lines.all();
    EXPECT_EQ(destination.receivedCount(), 1u);
    // Each kept aside with its reason.
    const auto failed = testing_support::filesIn(state / "failed");
    // Two failed outputs, each with its entry and a .reason file beside it.
    EXPECT_EQ(failed.size(), 4u);
    std::string reasons;
    for (const auto& name : failed) {
        if (name.ends_with(".reason"))
            reasons += testing_support::readBytes(state / "failed" / name);
    }
    EXPECT_NE(reasons.find("it is not a DICOM file"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("it cannot be read: No such file or directory"), std::string::npos)
        << reasons;
}

TEST_F(ForwardQueueTest, AnEntryThatCannotBeWrittenIsRefusedWithTheSystemsCause) {
    auto forward = queue({"FWDDEST", "127.0.0.1", 1});
    // Removed after the constructor ran, so writing the entry fails with "No such file or
    // directory". The queue is never started, so port 1 is never contacted.
    std::filesystem::remove_all(state / "queue");
    output("a.dcm");
    EXPECT_FALSE(forward->enqueue(outputs / "a.dcm"));
    EXPECT_EQ(forward->pending(), 0u);
    EXPECT_EQ(lines.count("cannot be queued for forwarding: No such file or directory"), 1u)
        << lines.all();
}

TEST_F(ForwardQueueTest, AKillAfterAnAcknowledgmentNeitherLosesNorResendsAnything) {
    OrthancPeer orthanc("FWDDEST");
    ASSERT_TRUE(orthanc.start()) << orthanc.logText();
    const Peer peer{"FWDDEST", "127.0.0.1", orthanc.dicomPort()};
    const char* names[] = {"a.dcm", "b.dcm", "c.dcm", "d.dcm", "e.dcm", "f.dcm"};
    for (const char* name : names) output(name);
    {
        auto first = queue(peer);
        for (const char* name : names) ASSERT_TRUE(first->enqueue(outputs / name));
    }

    // A gateway killed with SIGKILL just after Orthanc acknowledged the
    // third output, before its ledger could record it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child logs nowhere: its memory is a copy, so its lines could not reach the parent.
        // The counts below therefore speak of the resumed queue alone.
        ForwardQueue killed(state.path(), peer, "OBSCURION", nullptr, 20ms, 200ms);
        int acknowledged = 0;
        killed.setAcknowledgedHook([&] {
            if (++acknowledged == 3) ::kill(::getpid(), SIGKILL);
        });
        killed.start();
        // The child must never return from here, or it would run the rest of the test and the
        // fixture's cleanup on folders the parent still uses. The loop is there because pause()
        // returns after a handled signal.
        for (;;) ::pause();
    }
    int status = 0;
    // WNOHANG lets waitUntil give up on a child that doesn't die; a plain waitpid would block the
    // test for good.
    const bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(orthanc.instanceCount(), 3u);

    auto resumed = queue(peer);
    // Six outputs less the two the ledger recorded. The third, acknowledged but not recorded, is
    // still among the pending.
    EXPECT_EQ(resumed->pending(), 4u);
    EXPECT_EQ(resumed->acknowledged(), 2u);
    resumed->start();
    ASSERT_TRUE(waitUntil([&] { return resumed->pending() == 0; })) << lines.all();
    // The third is found in Orthanc and not sent again; the other three go once.
    EXPECT_EQ(lines.count("skipped: the destination holds it already"), 1u) << lines.all();
    // c.dcm is the third name, so this also shows that outputs go in the order they were queued.
    EXPECT_EQ(
        lines.count("Forwarding of " + (outputs / "c.dcm").string() +
                    " to FWDDEST@127.0.0.1:" + std::to_string(orthanc.dicomPort()) + " skipped"),
        1u)
        << lines.all();
    EXPECT_EQ(lines.count("ended successfully"), 3u) << lines.all();
    EXPECT_EQ(orthanc.instanceCount(), 6u);
    // Two recorded before the kill, one found at the destination, three sent now: an output that
    // is found counts as acknowledged too.
    EXPECT_EQ(resumed->acknowledged(), 6u);
}

TEST(ForwardQueueRetry, DelaysDoubleFromTheFirstUpToTheCap) {
    using D = ForwardQueue::Delay;
    const D first = 1000ms, max = 60000ms;
    // Pairs of previous and next delay. 0 means no wait came before and gives the first delay;
    // 32000 would double to 64000 and 45000 to 90000, and both stop at the cap of 60000.
    const std::pair<D, D> steps[] = {
        {0ms, 1000ms},      {1000ms, 2000ms},   {2000ms, 4000ms},   {16000ms, 32000ms},
        {32000ms, 60000ms}, {60000ms, 60000ms}, {45000ms, 60000ms},
    };
    for (const auto& [previous, next] : steps) {
        EXPECT_EQ(ForwardQueue::nextRetryDelay(previous, first, max), next) << previous.count();
    }
    // The cap also wins over a first delay that is larger than it.
    EXPECT_EQ(ForwardQueue::nextRetryDelay(0ms, 5000ms, 2000ms), 2000ms);
}

}  // namespace
