// The worker of a run: what reaches the caller when the job ends normally
// and when something throws out of it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "RunSession.h"

namespace {

// Throws `thrown` at the job's first report.
class ThrowingWindow : public ProgressWindow {
  public:
    explicit ThrowingWindow(std::function<void()> thrown) : thrown_(std::move(thrown)) {}
    void postReport(int, const JobReport&) override { thrown_(); }

  private:
    std::function<void()> thrown_;
};

// Runs a job without input (it only reports that) to its end; answers every
// end the handler saw.
std::vector<RunEnd> runWith(ProgressWindow* window) {
    JobReport report;
    JobParameters parameters;
    parameters.jobReport = &report;
    parameters.progressWindow = window;
    std::vector<RunEnd> ends;
    RunSession session;
    EXPECT_FALSE(session.started());
    session.start(parameters, [&ends](const RunEnd& end) { ends.push_back(end); });
    EXPECT_TRUE(session.started());
    session.wait();
    EXPECT_TRUE(session.ended());
    EXPECT_FALSE(session.running());
    return ends;
}

TEST(RunSession, AJobThatEndsNormallyReportsNoFailure) {
    const std::vector<RunEnd> ends = runWith(nullptr);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_FALSE(ends[0].failed);
    EXPECT_EQ(ends[0].failure, "");
}

TEST(RunSession, AnExceptionEscapingTheJobEndsTheRunWithItsText) {
    ThrowingWindow window([] { throw std::runtime_error("disk gone"); });
    const std::vector<RunEnd> ends = runWith(&window);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].failed);
    EXPECT_EQ(ends[0].failure, "disk gone");
}

TEST(RunSession, AnythingElseThrownIsAnUnknownError) {
    ThrowingWindow window([] { throw 42; });
    const std::vector<RunEnd> ends = runWith(&window);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].failed);
    EXPECT_EQ(ends[0].failure, "unknown error");
}

TEST(RunSession, WithoutAWorkerNothingIsWaitedFor) {
    RunSession session;
    EXPECT_TRUE(session.waitFor(std::chrono::hours(1)));
    session.wait();
    EXPECT_FALSE(session.ended());
    EXPECT_FALSE(session.running());
}

}  // namespace
