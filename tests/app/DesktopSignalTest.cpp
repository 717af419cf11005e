// Starts the built desktop program headless in a fresh working directory and
// asks it to end with a signal: it closes its window as at the end of the
// desktop session, saves config.dat and exits normally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Settings.h"
#include "SettingsFile.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

#ifdef OBSCURION_DESKTOP_PATH

// Starts the program in `dir` with the signal dispositions of a program
// started from a terminal.
pid_t startDesktop(const TempDir& dir) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe after fork, then the program.
    if (::chdir(dir.str().c_str()) != 0) ::_exit(126);
    const int out = ::open("desktop.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(OBSCURION_DESKTOP_PATH, OBSCURION_DESKTOP_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
}

// Whether the process has a handler of `signal`, by its SigCgt line.
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1;
    }
    return false;
}

TEST(DesktopSignals, EachEndRequestClosesTheProgramWhichSavesItsSettings) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        const pid_t pid = startDesktop(dir);
        ASSERT_GT(pid, 0);
        // Until the program has its handler; a signal before that would end
        // it as the system's default does, which is not what is tested here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        bool ended = false;
        while (!catches(pid, signal) && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::yield();
        }
        ASSERT_FALSE(ended) << "ended by itself: " << readBytes(dir / "desktop.out");
        if (!catches(pid, signal)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the program never handles " << strsignal(signal);
        }
        ASSERT_EQ(::kill(pid, signal), 0);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status))
            << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        // Saved at the end: the file that the start made empty holds the settings.
        EXPECT_GT(fs::file_size(dir / "config.dat"), 0u);
        Settings saved;
        EXPECT_TRUE(loadSettings(saved, dir / "config.dat", false).ok);
    }
}

#endif

}  // namespace
