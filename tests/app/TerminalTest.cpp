// What obscurion-cli shows on a terminal: the in-place progress line on
// standard error (through a pseudo-terminal), nothing of it in redirected
// output, and no remains of a longer line after Ctrl-C.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "JobTypes.h"
#include "ReportConsole.h"
#include "TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Args = std::vector<std::string>;

// The program in `dir`, its standard error a pseudo-terminal, standard
// output that terminal as well or the file `dir`/cli.stdout, standard
// input empty, and the user's data folder in `dir`.
class TerminalRun {
  public:
    TerminalRun(const TempDir& dir, const Args& args, bool outputOnTerminal) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        const std::string terminal = ::ptsname(master_);
        const std::string out = (dir / "cli.stdout").string();

        // Everything the child needs is made before the fork.
        std::vector<std::string> words = {OBSCURION_CLI_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables = {"XDG_DATA_HOME=" + (dir / "data-home").string()};
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) variables.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const std::string folder = dir.str();

        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int tty = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
            const int o =
                outputOnTerminal ? tty : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || tty < 0 || o < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(tty, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return master_ >= 0 && pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& shown() const { return shown_; }

    // Reads what the terminal receives until it holds `text`; false when
    // the program closes it first, or after a minute without it.
    bool readUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (shown_.find(text) == std::string::npos) {
            if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
            readSome();
        }
        return true;
    }

    // Reads until the program has closed the terminal; answers its exit code.
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!closed_ && std::chrono::steady_clock::now() < deadline) readSome();
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    void readSome() {
        pollfd ready{master_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) return;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            shown_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            closed_ = true;  // EIO: every end of the terminal's other side is closed
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool waited_ = false;
    bool closed_ = false;
    std::string shown_;
};

// The lines a terminal shows after `bytes`: a carriage return takes the
// cursor back to the start of its line, where the next characters
// overwrite what is there; blanks at a line's end are not seen.
std::vector<std::string> screenLines(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

void writeFiles(const TempDir& dir, int count) {
    fs::create_directories(dir / "in");
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        writeDicom(dir / "in" / ("f" + n + ".dcm"), patientFile("P" + n));
    }
}

// The progress line belongs to the terminal, on standard error: output
// redirected to a file gets the run's own lines alone, and the terminal
// still shows how far the run is.
TEST(CliTerminal, TheProgressIsShownOnStandardErrorAndNotInRedirectedOutput) {
    TempDir dir;
    writeFiles(dir, 3);
    TerminalRun run(dir, {"--no-config", "in", "out"}, false);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0);

    const std::vector<std::string> screen = screenLines(run.shown());
    EXPECT_EQ(screen, std::vector<std::string>{"Process file(s) ... 3/3 (errors: 0)"})
        << run.shown();
    EXPECT_NE(run.shown().find("\rProcess file(s) ... 0/3 (errors: 0)"), std::string::npos)
        << run.shown();
    EXPECT_EQ(readBytes(dir / "cli.stdout"), "3 of 3 Files anonymized.\n");
}

// The console as the program makes it, its progress line on a file that
// stands in for the terminal, fed the reports of a run that Ctrl-C stops
// after its third file of 20: the total drops to the files handled, so
// the last progress line is shorter than the one it replaces, and must
// leave nothing of that one behind (it left a ")" after "(errors: 0)").
TEST(CliTerminal, CtrlCLeavesNothingOfALongerProgressLineBehind) {
    std::FILE* terminal = std::tmpfile();
    ASSERT_NE(terminal, nullptr);
    RecordingLog log;
    std::atomic<int> interrupt{0};
    ReportConsole console(log, false, true, interrupt, terminal);
    JobParameters parameters;
    JobReport report;
    auto post = [&](int code, int total, int current) {
        report.code = code;
        report.total = total;
        report.current = current;
        report.name = current > 0 ? "f" + std::to_string(current) + ".dcm" : "";
        console.postReport(WM_REPORT_BASE + code, report);
    };
    post(JobStarted, 20, 0);
    for (int file = 1; file <= 3; ++file) post(FileSucceeded, 20, file);
    interrupt = 1;  // noticed before the reports queued are shown, as Ctrl-C mid-run is
    post(JobFinished, 3, 3);
    console.consume(parameters);
    EXPECT_EQ(parameters.cancelRequested.load(), 1);
    EXPECT_EQ(console.summarize(), 130);

    std::rewind(terminal);
    std::string shown;
    for (int c; (c = std::fgetc(terminal)) != EOF;) shown += static_cast<char>(c);
    std::fclose(terminal);
    const std::vector<std::string> screen = screenLines(shown);
    EXPECT_EQ(screen, std::vector<std::string>{"Process file(s) ... 3/3 (errors: 0)"}) << shown;
}

}  // namespace
