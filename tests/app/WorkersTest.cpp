// The number of threads that --workers 0 gives: one per CPU that the process
// may run on (its affinity mask, as taskset narrows it), not one per CPU of
// the machine.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The CPUs this thread may run on.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Runs `work` on a thread of its own that may run on the given CPUs only;
// the processes it starts inherit that mask. The test's own threads keep
// theirs.
void onCpus(const std::vector<int>& cpus, const std::function<void()>& work) {
    std::thread thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        work();
    });
    thread.join();
}

TEST(Workers, TheUsableCpusAreThoseOfTheAffinityMask) {
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_EQ(obscurion::platform::usableCpuCount(), cpus.size());
    for (std::size_t count = 1; count <= std::min<std::size_t>(cpus.size(), 3); ++count) {
        SCOPED_TRACE(count);
        const std::vector<int> narrowed(cpus.begin(), cpus.begin() + count);
        onCpus(narrowed, [count] { EXPECT_EQ(obscurion::platform::usableCpuCount(), count); });
    }
}

bool canTrace() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

// How many threads obscurion-cli starts over `input` with `workers`, counted
// by strace as the clone calls of the run.
int threadsStarted(const fs::path& trace, const fs::path& input, const fs::path& output,
                   const std::string& workers) {
    // LeakSanitizer cannot work under a tracer and fails the run.
    const std::string command =
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e "
        "trace=clone,clone3 -o " +
        quoted(trace.string()) + " " + quoted(OBSCURION_CLI_PATH) + " --no-config --workers " +
        workers + " " + quoted(input.string()) + " " + quoted(output.string()) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    int clones = 0;
    std::istringstream lines(readBytes(trace));
    for (std::string line; std::getline(lines, line);) {
        // "PID clone3(...": a call that another thread cut short goes on in
        // a "<... clone3 resumed>" line, which is not counted again.
        clones +=
            line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos;
    }
    fs::remove(trace);
    fs::remove_all(output);
    return clones;
}

TEST(Workers, ZeroStartsAThreadPerCpuThatTheProgramMayRunOn) {
    const std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 3) GTEST_SKIP() << "two CPUs of three or more are needed to narrow to";
    if (!canTrace()) GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 0; i < 8; ++i) {
        writeDicom(dir / "in" / ("f" + std::to_string(i) + ".dcm"),
                   patientFile("P" + std::to_string(i)));
    }
    // Two of the CPUs, as "taskset -c A,B obscurion-cli" gives.
    onCpus({cpus[0], cpus[1]}, [&] {
        const int two = threadsStarted(dir / "trace", dir / "in", dir / "out", "2");
        const int three = threadsStarted(dir / "trace", dir / "in", dir / "out", "3");
        ASSERT_LT(two, three) << "each worker is a thread of its own";
        EXPECT_EQ(threadsStarted(dir / "trace", dir / "in", dir / "out", "0"), two);
    });
}

}  // namespace
