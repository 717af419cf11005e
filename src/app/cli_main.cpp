// obscurion-cli: runs one anonymization from the command line. The defaults
// come from config.dat in the working directory (never written here), the
// options override them, one AnonymizationJob runs on a worker thread, and the
// main thread shows its progress, writes the progress and summary lines to
// Obscurion.log as the desktop program's progress dialog does, and turns the
// outcome into the exit code.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "AnonymizationJob.h"
#include "ExtendedSettings.h"
#include "JobTypes.h"
#include "LogFile.h"
#include "Platform.h"
#include "RunProgress.h"
#include "Settings.h"
#include "SettingsFile.h"
#include "TextEscape.h"

namespace {

constexpr int ExitSuccess = 0;
constexpr int ExitFilesFailed = 1;  // a file failed, or the input held no file
constexpr int ExitUsage = 2;        // bad command line or unreadable config.dat
constexpr int ExitInterrupted = 130;

constexpr const char* ProgramName = "obscurion-cli";
constexpr const char* LogFileName = "Obscurion.log";
constexpr const char* ConfigFileName = "config.dat";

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

// Prints "obscurion-cli: message" on stderr. Messages name files, and file
// names may hold control characters that would forge lines or drive the
// terminal; they are shown escaped, as everything this program prints.
void printError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, obscurion::escapeText(message).c_str());
}

// CLI11 shows a negated flag as "--x,--no-x{false}"; the value in braces only
// confuses a reader of --help.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(option, positional);
        for (auto open = name.find('{'); open != std::string::npos; open = name.find('{')) {
            const auto close = name.find('}', open);
            if (close == std::string::npos) break;
            name.erase(open, close - open + 1);
        }
        return name;
    }
};

// What the command line asks for besides the job's values.
struct CommandLine {
    int exitCode = -1;  // 0 or more: end the program with this code at once
    int logLevel = 0;
    bool verbose = false;
};

// Fills `parameters` from the defaults (config.dat unless --no-config) and
// the options given. Prints help or the reason of a usage error itself.
CommandLine parseCommandLine(int argc, char** argv, JobParameters& parameters) {
    CLI::App app{
        "Anonymizes DICOM files: every file of the INPUT folder tree (or one file) is "
        "loaded, its patient, physician, institution and date attributes are replaced, "
        "and the result is saved into OUTPUT.",
        ProgramName};
    app.formatter(std::make_shared<HelpFormatter>());
    // A usage error's message may quote an argument (a surplus file name).
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string message = CLI::FailureMessage::simple(failed, e);
        const std::string what = e.what();
        if (message.starts_with(what)) message.replace(0, what.size(), obscurion::escapeText(what));
        return message;
    });
    app.set_version_flag("--version", std::string(ProgramName) + " " + OBSCURION_VERSION,
                         "Print the program's version and exit");
    app.get_formatter()->column_width(34);
    app.footer(
        "Defaults: when a file config.dat exists in the working directory, every default is "
        "taken from it (the settings the desktop program saves there; its paths are not used); "
        "the options above override it. Without config.dat the defaults are those of a first "
        "start, as shown. This program never creates or writes config.dat; --no-config ignores "
        "it.\n"
        "The log Obscurion.log is written in the working directory; it always receives the "
        "summary line, and every line in verbose mode.\n"
        "Exit status: 0 all files anonymized, 1 a file failed or the input holds no file, 2 "
        "usage error or unreadable config.dat, 130 interrupted (Ctrl-C, SIGTERM or SIGHUP; the "
        "file in hand is finished, no other is started, and the summary counts the files "
        "handled).");

    std::string input;
    std::string output;
    app.add_option("INPUT", input,
                   "Input folder, searched with all its sub-folders; with --single-file, the "
                   "one input file")
        ->required();
    app.add_option("OUTPUT", output,
                   "Output folder; with --single-file, the output file or an existing "
                   "folder, which receives it under INPUT's name (equal to INPUT: written to "
                   "INPUT.bak, or over the input with --overwrite)")
        ->required();

    struct Switch {
        Switch(const char* n, const char* h) : names(n), help(h) {}
        const char* names;
        const char* help;
        bool value = false;
        CLI::Option* option = nullptr;
    };
    Switch singleFile{"--single-file", "INPUT and OUTPUT name one file (default: off)"};
    Switch overwrite{"--overwrite",
                     "Replace existing output files; otherwise an existing file is kept and the "
                     "output goes to NAME.bak (default: off)"};
    Switch keepSubfolders{"--keep-subfolders,!--no-keep-subfolders",
                          "Put each output at its file's path below INPUT under OUTPUT, making "
                          "the folders as needed, instead of all outputs in OUTPUT itself; the "
                          "overwrite and NAME.bak rules apply to each such path (default: off, "
                          "or obscurion.conf)"};
    Switch increment{"--increment-patient-id,!--no-increment-patient-id",
                     "Give each distinct patient its own new Patient ID, counted up from "
                     "--patient-id (default: on)"};
    Switch accession{"--accession-number,!--no-accession-number",
                     "Anonymize the Accession Number (default: on)"};
    Switch comments{"--comments,!--no-comments",
                    "Anonymize all comments: patient, study, series (default: on)"};
    Switch physicians{"--physicians,!--no-physicians",
                      "Anonymize all physicians data, the name becomes --physicians-name "
                      "(default: on)"};
    Switch institution{"--institution,!--no-institution",
                       "Anonymize institution data, the name becomes --institution-name "
                       "(default: on)"};
    Switch birthDate{"--birth-date,!--no-birth-date",
                     "Change the birth date to January 1st of its year (default: on)"};
    Switch dates{"--dates,!--no-dates",
                 "Set the study, series and other dates to the current date (default: on)"};
    Switch logging{"--log,!--no-log",
                   "Enable logging; the log receives every line only in verbose mode "
                   "(--verbose, or verbose logging in config.dat), else only the summary "
                   "(default: off)"};
    Switch verbose{"--verbose",
                   "Verbose logging: the log receives every line, and every line is also "
                   "printed here"};
    Switch basicProfile{
        "--basic-profile,!--no-basic-profile",
        "After the attributes above, apply the DICOM basic de-identification profile "
        "(PS3.15 Table E.1-1) at every depth: remove, empty or replace every attribute it "
        "lists, remove every private attribute, give consistent new UIDs (from a key kept in "
        "obscurion.key, made on first use), mark the file as de-identified, refuse files with "
        "burned-in annotation, and check every output for values of its source. Pixel data is "
        "never changed: text burned into the image itself is not found (default: off, or "
        "obscurion.conf)"};
    Switch noConfig{"--no-config",
                    "Ignore config.dat and obscurion.conf: start from the first-start defaults"};

    const char* runGroup = "Run";
    const char* patientGroup = "Patient";
    const char* attributeGroup = "Attribute groups";
    const char* logGroup = "Logging and configuration";
    for (Switch* s : {&singleFile, &overwrite, &keepSubfolders}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(runGroup);
    }
    increment.option =
        app.add_flag(increment.names, increment.value, increment.help)->group(patientGroup);
    for (Switch* s :
         {&accession, &comments, &physicians, &institution, &birthDate, &dates, &basicProfile}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(attributeGroup);
    }
    for (Switch* s : {&logging, &verbose, &noConfig}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(logGroup);
    }

    struct Text {
        Text(const char* n, const char* h) : names(n), help(h) {}
        const char* names;
        const char* help;
        std::string value;
        CLI::Option* option = nullptr;
    };
    Text patientName{"--patient-name", "New Patient's Name (default: \"Anonymized\")"};
    Text patientId{"--patient-id",
                   "New Patient ID, the first of the numbering (default: \"0000001\")"};
    Text physiciansName{"--physicians-name",
                        "Replacement for the Referring Physician's Name (default: \"Obscurion\")"};
    Text institutionName{"--institution-name",
                         "Replacement for the Institution Name (default: \"Obscurion\")"};
    for (Text* t : {&patientName, &patientId}) {
        t->option = app.add_option(t->names, t->value, t->help)->group(patientGroup);
    }
    for (Text* t : {&physiciansName, &institutionName}) {
        t->option = app.add_option(t->names, t->value, t->help)->group(attributeGroup);
    }
    Text mapping{"--mapping",
                 "Add to the CSV file FILE one row per written file: original and new Patient "
                 "ID, original and new Study Instance UID, input and output path. It identifies "
                 "patients: it is made readable by its owner only, and refused inside the "
                 "output folder (default: none; with mapping_file = 1 in obscurion.conf, "
                 "Obscurion-mapping.csv)"};
    int workers = 0;
    app.add_option("--workers", workers,
                   "Threads that work on the files: one processes them in order, the others "
                   "load the next files meanwhile; 0 gives one per core. Every number gives the "
                   "same outputs, messages and log (default: 0)")
        ->type_name("N")
        ->check(CLI::Range(0, 64))
        ->group(runGroup);
    mapping.option = app.add_option(mapping.names, mapping.value, mapping.help)
                         ->type_name("FILE")
                         ->group(runGroup);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return {app.exit(e), 0, false};
    } catch (const CLI::CallForVersion& e) {
        return {app.exit(e), 0, false};
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return {ExitUsage, 0, false};
    }
    // An empty OUTPUT would put the files into the root folder ("" + "/" +
    // name) and an empty INPUT holds nothing; the desktop program's start
    // refuses both with the same message.
    if (input.empty() || output.empty()) {
        printError("No input or output selected!");
        return {ExitUsage, 0, false};
    }
    // Verbose logging turns logging on, so it contradicts --no-log.
    if (verbose.value && logging.option->count() > 0 && !logging.value) {
        printError("--verbose and --no-log exclude each other");
        return {ExitUsage, 0, false};
    }

    Settings settings;
    ExtendedSettings extended;
    if (!noConfig.value) {
        const SettingsResult loaded = loadSettings(settings, ConfigFileName, false);
        if (!loaded.ok) {
            printError(loaded.errorText);
            return {ExitUsage, 0, false};
        }
        const SettingsResult extendedLoaded = loadExtendedSettings(extended);
        if (!extendedLoaded.ok) {
            printError(extendedLoaded.errorText);
            return {ExitUsage, 0, false};
        }
    }

    auto apply = [](const Switch& s, std::int32_t& field) {
        if (s.option->count() > 0) field = s.value ? 1 : 0;
    };
    auto applyText = [](const Text& t, std::string& field) {
        if (t.option->count() > 0) field = t.value;
    };
    apply(singleFile, settings.singleFile);
    apply(overwrite, settings.overwriteExisting);
    apply(increment, settings.incrementPatientId);
    apply(accession, settings.anonymizeAccessionNumber);
    apply(comments, settings.anonymizeComments);
    apply(physicians, settings.anonymizePhysicians);
    apply(institution, settings.anonymizeInstitution);
    apply(birthDate, settings.changeBirthDate);
    apply(dates, settings.setAllDatesToCurrent);
    if (basicProfile.option->count() > 0) extended.basicProfile = basicProfile.value ? 1 : 0;
    if (keepSubfolders.option->count() > 0) extended.keepSubfolders = keepSubfolders.value ? 1 : 0;
    apply(logging, settings.loggingEnabled);
    if (verbose.value) {
        settings.loggingEnabled = 1;
        settings.verboseLogging = 1;
    }
    applyText(patientName, settings.newPatientName);
    applyText(patientId, settings.newPatientId);
    applyText(physiciansName, settings.physiciansName);
    applyText(institutionName, settings.institutionName);

    // The paths of config.dat are the desktop program's; the command line names its own.
    settings.inputPath = input;
    settings.outputPath = output;
    copyRunValues(settings, extended, parameters);
    parameters.workers = workers;
    if (mapping.option->count() > 0) {
        if (mapping.value.empty()) {
            printError("--mapping needs a file name");
            return {ExitUsage, 0, false};
        }
        parameters.mappingFile = mapping.value;
    }
    return {-1, logLevelFor(settings), verbose.value};
}

// The command-line counterpart of the progress dialog. The job posts copies
// of its reports from the worker thread; the main thread takes them in
// posting order, counts the files, shows the progress, echoes the report
// lines in verbose mode and logs the summary. (The progress line of each
// succeeded file is logged on the worker thread by the ProgressLogger in
// front of this console, so that it follows that file's lines.) Owned by
// main() and outlives the worker.
class ReportConsole : public ProgressWindow {
  public:
    ReportConsole(LogWriter& log, bool verbose, bool terminal)
        : log_(log), verbose_(verbose), terminal_(terminal) {}

    // Worker thread: queue the copy and return at once. The main thread looks
    // at the queue ten times a second anyway, so it is woken only for the end
    // of the run or a long queue: waking it for each of the thirty-odd reports
    // of every file would cost more than the file itself on small files.
    void postReport(int message, const JobReport& report) override {
        const int code = message - WM_REPORT_BASE;
        bool wake;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({code, report});
            wake = code == JobFinished || queue_.size() >= WakeQueueLength;
            if (wake) wakeRequested_ = true;
        }
        if (wake) ready_.notify_one();
    }

    // Worker thread: the job ended without its JobFinished report.
    void abort(const std::string& reason) {
        {
            std::lock_guard lock(mutex_);
            aborted_ = reason.empty() ? "unknown error" : reason;
        }
        ready_.notify_one();
    }

    // Main thread: handles reports until the job has reported its end (or died).
    void consume(JobParameters& parameters) {
        for (;;) {
            std::deque<Posted> batch;
            std::string aborted;
            {
                std::unique_lock lock(mutex_);
                ready_.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return wakeRequested_ || !aborted_.empty() ||
                           (!cancelled_ && interruptRequested.load() != 0);
                });
                wakeRequested_ = false;
                batch.swap(queue_);
                aborted = aborted_;
            }
            if (!cancelled_ && interruptRequested.load() != 0) {
                cancelled_ = true;
                parameters.cancelRequested.store(1);
                clearProgress();
                printError("interrupted; the file in hand is finished, no other file is started");
            }
            for (const Posted& posted : batch) {
                handle(posted.code, posted.report);
                if (posted.code == JobFinished) return;
            }
            if (!aborted.empty()) {
                clearProgress();
                printError(aborted);
                return;
            }
        }
    }

    // Main thread, once the worker has ended, so that the summary follows the
    // job's last log line: logs and prints the summary as the dialog does;
    // answers the exit code. After an interrupt the job's total is the number
    // of files it handled, so the summary tells how many of those failed.
    int finish() {
        if (!finished_) return ExitFilesFailed;
        const std::string summary = progress_.summaryText();
        log_.write(summary, 0);
        printLine(summary);
        if (cancelled_) return ExitInterrupted;
        if (progress_.total() == 0 || progress_.failed() > 0 ||
            progress_.succeeded() < progress_.total()) {
            return ExitFilesFailed;
        }
        return ExitSuccess;
    }

  private:
    struct Posted {
        int code;
        JobReport report;
    };

    void handle(int code, const JobReport& report) {
        if (code < JobStarted || code > ReportInfo) return;
        if (verbose_) printLine(reportLogLine(report));
        progress_.take(code, report);
        switch (code) {
            case JobStarted:
                started_ = true;
                drawProgress(true);
                break;
            case FileSucceeded:
                if (verbose_) printLine(progress_.progressText());
                drawProgress(false);
                break;
            case FileFailed:
                // Without the verbose lines the user would not learn which file failed.
                if (!verbose_) {
                    clearProgress();
                    printError(report.name + " failed: " + lastError_);
                }
                lastError_.clear();
                drawProgress(false);
                break;
            case JobFinished: {
                finished_ = true;
                if (started_) drawProgress(true);
                if (progressShown_) std::fputs("\n", stdout);
                progressShown_ = false;
                break;
            }
            case ReportError:
                lastError_ = report.text;
                // Errors about the run as a whole (no file named) always reach the user.
                if (report.name.empty()) {
                    clearProgress();
                    printError(report.text);
                }
                break;
            default:
                break;
        }
    }

    // One line on stdout, its control characters escaped as in the log.
    void printLine(const std::string& line) {
        std::fputs(obscurion::escapeText(line).c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }

    // The in-place progress line, only on a terminal and without verbose
    // lines, redrawn at most ten times a second unless forced.
    void drawProgress(bool force) {
        if (!terminal_ || verbose_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && progressShown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        const std::string text = obscurion::escapeText(progress_.progressText());
        std::fprintf(stdout, "\r%s", text.c_str());
        std::fflush(stdout);
        progressShown_ = true;
        shownLength_ = text.size();
    }

    // Blanks the progress line so that a message can take its place; the
    // next draw brings it back.
    void clearProgress() {
        if (!progressShown_) return;
        std::fprintf(stdout, "\r%s\r", std::string(shownLength_, ' ').c_str());
        std::fflush(stdout);
        progressShown_ = false;
    }

    LogWriter& log_;
    const bool verbose_;
    const bool terminal_;

    static constexpr std::size_t WakeQueueLength = 4096;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Posted> queue_;    // guarded by mutex_
    bool wakeRequested_ = false;  // guarded by mutex_
    std::string aborted_;         // guarded by mutex_

    RunProgress progress_;
    bool started_ = false;
    bool finished_ = false;
    bool cancelled_ = false;
    std::string lastError_;  // the last error text of the file in hand
    bool progressShown_ = false;
    std::size_t shownLength_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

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
    std::thread worker([&parameters, &console] {
        try {
            AnonymizationJob job(parameters);
            job.run();
        } catch (const std::exception& e) {
            console.abort(e.what());
        } catch (...) {
            console.abort({});
        }
    });
    console.consume(parameters);
    worker.join();
    return console.finish();
}

}  // namespace

int main(int argc, char** argv) {
    JobParameters parameters;
    const CommandLine commandLine = parseCommandLine(argc, argv, parameters);
    if (commandLine.exitCode >= 0) return commandLine.exitCode;

    // DCMTK's own console messages would only repeat the job's error reports.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    prepareOutputFolder(parameters);

    LogFile log;
    log.setFileName(LogFileName);
    log.setLevel(commandLine.logLevel);
    JobReport report;
    ReportConsole console(log, commandLine.verbose, obscurion::platform::isTerminal(stdout));
    ProgressLogger logger(&console, &log);
    parameters.jobReport = &report;
    logger.attach(parameters);

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onTerminationRequest);
    std::signal(SIGHUP, onTerminationRequest);
    // A closed output pipe makes writes fail instead of ending the program
    // in the middle of a file.
    std::signal(SIGPIPE, SIG_IGN);
    return runJob(parameters, console);
}
