// obscurion-cli: runs one anonymization from the command line. The defaults
// come from config.dat in the working directory (never written here), the
// options override them, one AnonymizationJob runs on a worker thread, and the
// main thread shows its progress, writes the progress and summary lines to
// Obscurion.log as the desktop program's progress dialog does, and turns the
// outcome into the exit code.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "CommandLine.h"
#include "GatewayRun.h"
#include "JobTypes.h"
#include "LogFile.h"
#include "Platform.h"
#include "ProgramFiles.h"
#include "ReportConsole.h"
#include "RunProgress.h"
#include "RunSession.h"
#include "Shard.h"

namespace {

// Set by the signal handlers, polled by the report loop. A lock-free atomic
// is safe to store to from a signal handler.
std::atomic<int> interruptRequested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onInterrupt(int) {
    interruptRequested.store(1);
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

// SIGTERM and SIGHUP (the system, a service manager or a closed terminal
// asking the program to end) stop the run as the first Ctrl-C does, however
// often they come: a file is never left half-written by them.
void onTerminationRequest(int) { interruptRequested.store(1); }

// A missing output folder would make every file fail. Naming it on the
// command line is the counterpart of confirming a new folder in the desktop
// program's folder chooser, so it is created here. If that fails, the
// files fail with the job's own messages.
void prepareOutputFolder(const JobParameters& parameters) {
    if (parameters.singleFile || parameters.outputPath.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(parameters.outputPath, error);
}

// Runs the job on a worker thread while this thread consumes its reports.
int runJob(JobParameters& parameters, ReportConsole& console) {
    RunSession session;
    session.start(parameters, [&console](const RunEnd& end) {
        if (end.failed) console.abort(end.failure);
    });
    console.consume(parameters);
    session.wait();
    return console.summarize();
}

}  // namespace

int main(int argc, char** argv) {
    const ProgramFiles files;  // in the working directory, but the user's key
    JobParameters parameters;
    parameters.uidKeyFile = files.uidKey.string();
    const CommandLine commandLine = parseCommandLine(argc, argv, files, parameters);
    if (commandLine.exitCode >= 0) return commandLine.exitCode;
    parameters.keepWordsFile = files.keepWords.string();

    // DCMTK's own console messages would only repeat the job's error reports.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    prepareOutputFolder(parameters);

    LogFile log;
    // Shards of one input may share a working directory: each keeps a log of its own.
    const std::string logName =
        parameters.shardCount > 0
            ? shardFileName(files.log.string(), parameters.shardIndex, parameters.shardCount)
            : files.log.string();
    log.setFileName(logName.c_str());
    log.setLevel(commandLine.logLevel);
    // The network gateway receives its instances instead of reading INPUT.
    if (commandLine.gateway.listenPort > 0) return runGateway(commandLine.gateway, parameters, log);
    JobReport report;
    // The progress line goes to standard error, so that it shows while the
    // run's lines are redirected.
    ReportConsole console(log, commandLine.verbose, obscurion::platform::isTerminal(stderr),
                          interruptRequested, stderr);
    ProgressLogger logger(&console, &log);
    parameters.jobReport = &report;
    logger.attach(parameters);

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onTerminationRequest);
    std::signal(SIGHUP, onTerminationRequest);
    // A closed output pipe makes writes fail instead of ending the program
    // in the middle of a file.
    std::signal(SIGPIPE, SIG_IGN);
    WriteCounts counts;
    if (commandLine.countWrites) parameters.writeCounts = &counts;
    const int exitCode = runJob(parameters, console);
    // A log that could not be written (a full disk, a read-only folder) is said once.
    if (const int error = log.firstFailure()) {
        std::fprintf(stderr, "Can't write the log file '%s': %s.\n", logName.c_str(),
                     std::strerror(error));
    }
    if (commandLine.countWrites) {
        std::fprintf(stderr, "Outputs written from their sources' bytes: %d; encoded whole: %d\n",
                     counts.direct, counts.encoded);
    }
    return exitCode;
}
