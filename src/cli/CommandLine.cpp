/*
 * Turns the command line into a filled JobParameters and a CommandLine that tells main whether to
 * run or to end. CLI11 writes what was typed into the Options and GatewayArgs objects; these are
 * then laid over the values of config.dat and obscurion.conf, and the merged result is copied into
 * the job's parameters. Each registered option keeps a pointer whose count() tells a typed value
 * from an untouched one, and this is what lets a file's value stand where the user said nothing.
 * The checking helpers print their own message and return false, which parseCommandLine turns into
 * ExitUsage. The order of its steps matters, as later checks look at values that earlier steps
 * merged.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Console.h"
#include "ExtendedSettings.h"
#include "GatewayConfig.h"
#include "Peer.h"
#include "RunProgress.h"
#include "Settings.h"
#include "SettingsFile.h"
#include "Shard.h"
#include "TextEscape.h"

namespace {

// CLI11 shows a negated flag as "--x,--no-x{false}"; the value in braces only
// confuses a reader of --help.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_option_name(const CLI::Option* option, bool positional) const override {
        std::string name = CLI::Formatter::make_option_name(option, positional);
        // The search starts from the front again after each cut, so a name with several negated
        // forms loses all its braces: "--dates,--no-dates{false}" becomes "--dates,--no-dates".
        for (auto open = name.find('{'); open != std::string::npos; open = name.find('{')) {
            const auto close = name.find('}', open);
            // An opening brace without a closing one ends the loop and leaves the rest of the name
            // as it is; the length computed below has a meaning only when both ends were found.
            if (close == std::string::npos) break;
            name.erase(open, close - open + 1);
        }
        return name;
    }
};

// An on/off option, set in config.dat's item when given.
struct Switch {
    // Both texts are kept as pointers and not copied, so they have to outlive the object; the
    // initializers in Options pass string literals, which do.
    Switch(const char* n, const char* h) : names(n), help(h) {}
    const char* names;
    const char* help;
    // False both when the negated form was typed and when nothing was, so code that has to tell
    // the two apart asks option->count() as well.
    bool value = false;
    // Null until addOptions registers the option. The CLI11 app owns the object pointed to, so it
    // is usable only while that app lives.
    CLI::Option* option = nullptr;
};

// A text option, set in config.dat's item when given.
struct Text {
    Text(const char* n, const char* h) : names(n), help(h) {}
    const char* names;
    const char* help;
    // Empty is a value of its own here: a typed empty text has a count above zero and replaces the
    // default, while an option left out is also empty but has a count of zero.
    std::string value;
    CLI::Option* option = nullptr;
};

// Every argument and option, bound to the values CLI11 fills in; it stays
// where it is while the app refers to it.
struct Options {
    std::string input;
    std::string output;
    // In the names of a flag, "!" marks the form that stores false: --folder sets the same value
    // as --single-file, the other way round.
    Switch singleFile{"--single-file,!--folder",
                      "INPUT and OUTPUT name one file; --folder: INPUT is a folder (default: "
                      "what INPUT is when it exists, else config.dat's single-file setting, else "
                      "a folder)"};
    Switch overwrite{"--overwrite",
                     "Replace existing output files; otherwise an existing file is kept and the "
                     "output goes to NAME.bak (default: off)"};
    Switch keepSubfolders{
        "--keep-subfolders,!--no-keep-subfolders",
        "Put each output at its file's path below INPUT under OUTPUT, making "
        "the folders as needed, instead of all outputs in OUTPUT itself; the "
        "overwrite and NAME.bak rules apply to each such path; with --basic-profile "
        "the folders are the new Patient ID, Study and Series Instance UID "
        "(default: off, or obscurion.conf)"};
    Switch increment{"--increment-patient-id,!--no-increment-patient-id",
                     "Give each distinct patient its own new Patient ID, counted up from "
                     "--patient-id (default: on)"};
    Switch keyedPatientId{
        "--keyed-patient-id,!--no-keyed-patient-id",
        "Give each patient the new Patient ID --patient-id followed by 14 characters keyed by "
        "the key (--key, made on first use) from the original Patient ID and Issuer of Patient "
        "ID: the same patient gets the same ID in every run with the same key; a file with an "
        "empty Patient ID is numbered as without this option (default: off, or obscurion.conf)"};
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
                   "Enable logging: in verbose mode (--verbose, or verbose logging in "
                   "config.dat) Obscurion.log receives every line. On or off, it always "
                   "receives each run's summary line (default: off)"};
    // There is no negated form. Leaving it out keeps what config.dat says about verbose logging,
    // as applyOptions acts on this switch only when it is true.
    Switch verbose{"--verbose",
                   "Verbose logging: the log receives every line, and every line is also "
                   "printed here"};
    Switch basicProfile{
        "--basic-profile,!--no-basic-profile",
        "After the attributes above, apply the DICOM basic de-identification profile "
        "(PS3.15 Table E.1-1) at every depth: remove, empty or replace every attribute it "
        "lists, remove every private attribute, give consistent new UIDs (from the key of "
        "--key, made on first use), mark the file as de-identified, refuse files whose "
        "Burned In Annotation or Recognizable Visual Features says YES, name each output by "
        "its new values alone (NEW-SOP-INSTANCE-UID.dcm, unless it replaces itself), and check "
        "every output for values of its source; with --pixel-check, the patient's identity "
        "drawn into the pixels is found and blanked too (default: off, or obscurion.conf)"};
    Switch pixelCheck{
        "--pixel-check,!--no-pixel-check",
        "With --basic-profile, read the text drawn into every frame of every image (Tesseract), "
        "blank each word that matches a value of the patient's identity the profile removes or "
        "replaces (names, IDs, dates, institution, station, physicians, accession number) with "
        "the frame's background, and read the frame again: a file whose identity cannot be "
        "removed from its pixels, or whose pixel data cannot be read, is not written (default: "
        "on, or obscurion.conf)"};
    Switch blankAllText{
        "--blank-all-text,!--no-blank-all-text",
        "Blank every word read in the pixels of every frame, but the words of the keep-list "
        "(orientation letters, units, numbers with units, mode and probe names: keep-words.txt "
        "beside obscurion.conf, or the built-in list); a file whose Burned In Annotation says "
        "YES is then written, marked NO, when no word but those is left (default: off, or "
        "obscurion.conf)"};
    Switch keepIntervals{
        "--keep-intervals,!--no-keep-intervals",
        "With --basic-profile, keep the intervals between dates: move every date and date-time "
        "back by one whole number of days (one to ten years) drawn from the key and the "
        "original Patient ID, the same for a patient in every file and every run with the same "
        "key, instead of removing, emptying or replacing it; the birth date too. Times and "
        "other values stay as the profile has them, and the output is marked as holding "
        "modified dates. Without it the profile empties the birth date (default: off, or "
        "obscurion.conf)"};
    Switch countWrites{"--count-writes",
                       "At the end, print on standard error how many outputs were written from "
                       "their sources' own bytes (only the changed attributes and the meta header "
                       "encoded anew) and how many were encoded whole by DCMTK"};
    // Not a setting itself: loadDefaults looks at it after parsing and then leaves both settings
    // objects as they were constructed.
    Switch noConfig{"--no-config",
                    "Ignore config.dat and obscurion.conf: start from the first-start defaults"};

    Text patientName{"--patient-name", "New Patient's Name (default: \"Anonymized\")"};
    Text patientId{"--patient-id",
                   "New Patient ID, the first of the numbering (default: \"0000001\")"};
    Text physiciansName{"--physicians-name",
                        "Replacement for the Referring Physician's Name (default: \"Obscurion\")"};
    Text institutionName{"--institution-name",
                         "Replacement for the Institution Name (default: \"Obscurion\")"};
    Text mapping{"--mapping",
                 "Add to the CSV file FILE one row per written file: original and new Patient "
                 "ID, original and new Study Instance UID, input and output path. It identifies "
                 "patients: it is made readable by its owner only, and refused inside the "
                 "output folder (default: none; with mapping_file = 1 in obscurion.conf, "
                 "Obscurion-mapping.csv)"};
    Text pixelRules{"--pixel-rules",
                    "Blank the rectangles that the rule file FILE gives for the devices it "
                    "names, in every frame: CTP's DicomPixelAnonymizer script or a pydicom deid "
                    "recipe (%filter). The first rule whose condition the source's header meets "
                    "applies; a file whose Burned In Annotation says YES is then written, marked "
                    "NO, when the pixel check finds no identity left. A rule file that cannot be "
                    "read stops the run before anything is written (default: none, or "
                    "pixel_rules in obscurion.conf)"};
    Text key{"--key",
             "The key behind the new UIDs of --basic-profile, the codes of --keyed-patient-id "
             "and the date shifts of --keep-intervals, made on first use (readable by its owner "
             "only) and said so: runs with the same key give the same values (default: "
             "obscurion.key in the working directory when there is one, else the user's own, "
             "${XDG_DATA_HOME:-~/.local/share}/obscurion/obscurion.key)"};
    Text shard{"--shard",
               "Treat only shard K of N of INPUT's files (1 <= K <= N <= 10000), chosen by "
               "each file's path below INPUT: N runs with K = 1 to N treat every file once. "
               "The log and the mapping file get \"-shard-K-of-N\" before their extension. "
               "Needs --keyed-patient-id or --no-increment-patient-id, as shards cannot count "
               "patients together; not with --single-file (default: every file)"};
    // No setting of the configuration files stands behind it, so it needs no option pointer: the
    // number goes into the job's parameters whether it was typed or not.
    int workers = 0;
};

// The help's wording and form, --version, and how usage errors are shown.
void describeProgram(CLI::App& app) {
    // The formatter is installed before column_width is set below, because that call changes the
    // formatter the app holds at that moment; the other way round the width would be lost with the
    // one replaced.
    app.formatter(std::make_shared<HelpFormatter>());
    // A usage error's message may quote an argument (a surplus file name).
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
        std::string message = CLI::FailureMessage::simple(failed, e);
        const std::string what = e.what();
        // Escapes just the leading part that repeats the error's own text. The line breaks and the
        // hint about --help that CLI11 puts after it have to stay as they are, or the message
        // would run together on one line.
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
}

// Registers every argument and option in the order --help lists them.
void addOptions(CLI::App& app, Options& o, bool gateway, bool outputOptional) {
    // With the gateway INPUT is not registered at all, so that a lone positional argument lands in
    // OUTPUT. Were it registered, "--listen 11112 out" would fill INPUT with "out" and fail for
    // want of OUTPUT.
    if (!gateway)
        app.add_option("INPUT", o.input,
                       "Input folder, searched with all its sub-folders; with --single-file (or "
                       "when INPUT is a file), the one input file")
            ->required();
    // OUTPUT may be left out only when a gateway settings file is named, since that file can
    // supply it. If it does not, argumentsAgree refuses the empty path later.
    app.add_option(
           "OUTPUT", o.output,
           "Output folder; with one input file, the output file or an existing "
           "folder, which receives it under INPUT's name, or with --basic-profile under its new "
           "SOP Instance UID (equal to INPUT: written to "
           "INPUT.bak, or over the input with --overwrite)")
        ->required(!outputOptional);

    const char* runGroup = "Run";
    const char* patientGroup = "Patient";
    const char* attributeGroup = "Attribute groups";
    const char* logGroup = "Logging and configuration";
    // The lists hold pointers, so the loop fills in the members of o themselves. CLI11 writes the
    // parsed value through the reference to s->value, and the returned pointer is kept for the
    // count() tests in applyOptions.
    for (Switch* s : {&o.singleFile, &o.overwrite, &o.keepSubfolders}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(runGroup);
    }
    for (Switch* s : {&o.increment, &o.keyedPatientId}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(patientGroup);
    }
    for (Switch* s :
         {&o.accession, &o.comments, &o.physicians, &o.institution, &o.birthDate, &o.dates,
          &o.basicProfile, &o.pixelCheck, &o.blankAllText, &o.keepIntervals}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(attributeGroup);
    }
    for (Switch* s : {&o.logging, &o.verbose, &o.countWrites, &o.noConfig}) {
        s->option = app.add_flag(s->names, s->value, s->help)->group(logGroup);
    }

    for (Text* t : {&o.patientName, &o.patientId}) {
        t->option = app.add_option(t->names, t->value, t->help)->group(patientGroup);
    }
    for (Text* t : {&o.physiciansName, &o.institutionName}) {
        t->option = app.add_option(t->names, t->value, t->help)->group(attributeGroup);
    }
    // A number outside 0 to 64 makes app.parse throw, so parseCommandLine ends with a usage error
    // and needs no range test of its own.
    app.add_option("--workers", o.workers,
                   "Threads that work on the files: one changes them in order, the others load "
                   "the next files and write the outputs meanwhile; 0 gives one per CPU the "
                   "program may run on (see "
                   "taskset(1)). Every number gives the "
                   "same outputs, messages and log (default: 0)")
        ->type_name("N")
        ->check(CLI::Range(0, 64))
        ->group(runGroup);
    // The options that take a path or K/N are registered one by one instead of in the loops above,
    // because each sets the type name shown after it in --help.
    o.mapping.option = app.add_option(o.mapping.names, o.mapping.value, o.mapping.help)
                           ->type_name("FILE")
                           ->group(runGroup);
    o.pixelRules.option = app.add_option(o.pixelRules.names, o.pixelRules.value, o.pixelRules.help)
                              ->type_name("FILE")
                              ->group(attributeGroup);
    o.key.option =
        app.add_option(o.key.names, o.key.value, o.key.help)->type_name("FILE")->group(runGroup);
    o.shard.option = app.add_option(o.shard.names, o.shard.value, o.shard.help)
                         ->type_name("K/N")
                         ->group(runGroup);
}

// A number of one to five digits, nothing else.
std::optional<int> shardNumber(std::string_view text) {
    // Five digits reach 99999 at most, which fits an int with room to spare; the caller's limit on
    // the number of shards then does the real range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        // Signs, blanks and a second slash end here as well, so "+1" and " 1" are refused, while
        // leading zeros are accepted: "042" runs through 0, 4 and 42.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads --shard K/N into `parameters`; false after printing why it cannot.
bool readShard(const Options& o, const Settings& settings, JobParameters& parameters) {
    // Without the option nothing in parameters changes, and a shard count that is not above zero
    // is how main knows that the log keeps its plain name.
    if (o.shard.option->count() == 0) return true;
    const std::string& text = o.shard.value;
    const std::size_t slash = text.find('/');
    // Without a slash the position is npos and this takes the whole text, but the count below is
    // then empty and the value is refused. "3/8" gives 3 and 8; "3/8/2" leaves "8/2" for the
    // count, which is not a number.
    const auto index = shardNumber(std::string_view(text).substr(0, slash));
    const auto count = slash == std::string::npos
                           ? std::nullopt
                           : shardNumber(std::string_view(text).substr(slash + 1));
    // The two empty tests come first because the comparisons after them dereference the numbers.
    // "0/4" fails on the lower bound and "5/4" on index against count.
    if (!index || !count || *index < 1 || *index > *count || *count > MaxShards) {
        printError("--shard takes K/N with 1 <= K <= N <= " + std::to_string(MaxShards) +
                   ", not '" + text + "'");
        return false;
    }
    // This is the merged setting and not the typed option, so an INPUT that is a regular file is
    // refused too, even when --single-file was not given.
    if (settings.singleFile) {
        printError("--shard and --single-file exclude each other");
        return false;
    }
    // One half of the test comes from the settings and the other from parameters, so this function
    // has to be called after copyRunValues. With numbering switched off there is no count that
    // shards could repeat, and keyed IDs do not depend on which other files a shard sees.
    if (settings.incrementPatientId && !parameters.keyedPatientId) {
        printError(
            "--shard needs --keyed-patient-id (or --no-increment-patient-id): each shard would "
            "count its patients from --patient-id, giving patients of different shards the "
            "same new ID");
        return false;
    }
    // The shard is stored only after the checks above have passed; a refused --shard leaves
    // parameters as they were.
    parameters.shardIndex = *index;
    parameters.shardCount = *count;
    // An empty name stands for no mapping file and must stay empty: adding the shard to it would
    // produce a name and so turn on a file nobody asked for.
    if (!parameters.mappingFile.empty())
        parameters.mappingFile = shardFileName(parameters.mappingFile, *index, *count);
    return true;
}

// What CLI11 cannot check by itself; false after printing why.
bool argumentsAgree(const Options& o, bool gateway) {
    // An empty OUTPUT would put the files into the root folder ("" + "/" +
    // name) and an empty INPUT holds nothing; the desktop program's start
    // refuses both with the same message.
    if ((!gateway && o.input.empty()) || o.output.empty()) {
        // INPUT is not tested for the gateway, which has none. OUTPUT is tested after the
        // gateway's settings file was read, so an empty one means that neither place named it.
        printError("No input or output selected!");
        return false;
    }
    // Verbose logging turns logging on, so it contradicts --no-log.
    if (o.verbose.value && o.logging.option->count() > 0 && !o.logging.value) {
        // Reached only when both were typed. Verbose logging that comes from config.dat does not
        // clash with --no-log here, as the test looks at the options alone.
        printError("--verbose and --no-log exclude each other");
        return false;
    }
    return true;
}

// The defaults: config.dat and obscurion.conf unless --no-config; false
// after printing why one of them cannot be read.
bool loadDefaults(const Options& o, const ProgramFiles& files, Settings& settings,
                  ExtendedSettings& extended) {
    // Both objects then keep the values they were constructed with, which serve as the first-start
    // defaults.
    if (o.noConfig.value) return true;
    // The two files fill separate objects, and a failed read puts its reason into errorText. The
    // first failure ends the reading, so obscurion.conf is not looked at when config.dat cannot be
    // read.
    const SettingsResult loaded = loadSettings(settings, files.config, false);
    if (!loaded.ok) {
        printError(loaded.errorText);
        return false;
    }
    const SettingsResult extendedLoaded = loadExtendedSettings(extended, files.extendedConfig);
    if (!extendedLoaded.ok) {
        printError(extendedLoaded.errorText);
        return false;
    }
    return true;
}

// Each option given overrides its default.
void applyOptions(const Options& o, Settings& settings, ExtendedSettings& extended) {
    // The count decides, not the value: an absent flag is false too, and storing it would switch
    // off what config.dat switched on. With -1 stored for the dates, --dates makes it 1,
    // --no-dates makes it 0, and leaving both out keeps -1.
    auto apply = [](const Switch& s, std::int32_t& field) {
        if (s.option->count() > 0) field = s.value ? 1 : 0;
    };
    // The count decides here as well, so a typed empty text replaces the stored name instead of
    // being taken for a missing option.
    auto applyText = [](const Text& t, std::string& field) {
        if (t.option->count() > 0) field = t.value;
    };
    apply(o.singleFile, settings.singleFile);
    // A typed --single-file or --folder wins over what INPUT turns out to be; the file system is
    // asked only when neither was given.
    if (o.singleFile.option->count() == 0) {
        // An existing INPUT says itself whether it is one file: config.dat's
        // setting is the desktop program's last choice, not this input's.
        std::error_code error;
        // The form with an error_code reports a failure in the status instead of throwing.
        // Symbolic links are followed, so a link to a folder counts as a folder. Where the path is
        // neither a folder nor a regular file, as with the gateway's empty INPUT, config.dat's
        // setting stays.
        const std::filesystem::file_status status = std::filesystem::status(o.input, error);
        if (std::filesystem::is_directory(status)) {
            settings.singleFile = 0;
        } else if (std::filesystem::is_regular_file(status)) {
            settings.singleFile = 1;
        }
    }
    apply(o.overwrite, settings.overwriteExisting);
    apply(o.increment, settings.incrementPatientId);
    apply(o.accession, settings.anonymizeAccessionNumber);
    apply(o.comments, settings.anonymizeComments);
    apply(o.physicians, settings.anonymizePhysicians);
    apply(o.institution, settings.anonymizeInstitution);
    apply(o.birthDate, settings.changeBirthDate);
    apply(o.dates, settings.setAllDatesToCurrent);
    // The fields of ExtendedSettings follow the same rule as apply, written out for each: an
    // option that was not typed leaves the value of obscurion.conf alone.
    if (o.basicProfile.option->count() > 0) extended.basicProfile = o.basicProfile.value ? 1 : 0;
    if (o.keepIntervals.option->count() > 0) {
        extended.keepIntervals = o.keepIntervals.value ? 1 : 0;
    }
    if (o.pixelCheck.option->count() > 0) extended.pixelCheck = o.pixelCheck.value ? 1 : 0;
    if (o.blankAllText.option->count() > 0) {
        extended.blankAllText = o.blankAllText.value ? 1 : 0;
    }
    if (o.keepSubfolders.option->count() > 0) {
        extended.keepSubfolders = o.keepSubfolders.value ? 1 : 0;
    }
    if (o.keyedPatientId.option->count() > 0)
        extended.keyedPatientId = o.keyedPatientId.value ? 1 : 0;
    apply(o.logging, settings.loggingEnabled);
    // Comes after the logging switch so that --verbose also turns logging on when config.dat has
    // it off. A typed --no-log cannot be undone by this, because argumentsAgree has already
    // refused that pair.
    if (o.verbose.value) {
        settings.loggingEnabled = 1;
        settings.verboseLogging = 1;
    }
    applyText(o.patientName, settings.newPatientName);
    applyText(o.patientId, settings.newPatientId);
    applyText(o.physiciansName, settings.physiciansName);
    applyText(o.institutionName, settings.institutionName);

    // The paths of config.dat are the desktop program's; the command line names its own.
    settings.inputPath = o.input;
    // Both paths are assigned without asking for a count. For the gateway this may be the folder
    // its settings file named, as readGatewayConfig puts it into the same member.
    settings.outputPath = o.output;
}

// The network gateway's options. With --listen the program takes no INPUT:
// it receives instances as a storage SCP and anonymizes each into OUTPUT
// until it is asked to end.
struct GatewayArgs {
    // Zero stands for no gateway. The option's range starts at 1, so a typed port cannot be
    // mistaken for it.
    int listen = 0;
    // Stays in force when neither --ae-title nor the settings file names another.
    std::string aeTitle = "OBSCURION";
    std::vector<std::string> allow;
    std::string spool;
    std::string quarantine;
    // Kept as text because of the unit letters; readGatewayOptions converts it, and an empty one
    // leaves the default that GatewayOptions brings.
    std::string maxInstanceSize;
    std::string forward;
    std::string retrieve;
    std::string accessionList;
    std::string patientIdList;
    std::string config;
    // Used twice: to see which settings of the gateway's file the command line overrides, and to
    // refuse these options when there is no port to listen on.
    std::vector<CLI::Option*> options;  // all but --listen and --gateway-config
    CLI::Option* listenOption = nullptr;
};

// Whether the command line names `option` (as "--x V" or "--x=V").
bool namesOption(int argc, char** argv, std::string_view option) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // After a bare "--" CLI11 takes the remaining words as positional arguments, so a file
        // called "--listen" behind it does not start the gateway.
        if (argument == "--") break;
        // The character after the name has to be "=" unless the word ends there: "--listen=11112"
        // matches, a longer name such as "--listening" does not.
        if (argument == option ||
            (argument.starts_with(option) && argument.substr(option.size()).starts_with('=')))
            return true;
    }
    return false;
}

// "123", "64K", "10M", "4G"; nothing for anything else.
std::optional<std::uint64_t> byteCount(const std::string& text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // The loop stops at the first character that is not a digit, and its index then splits number
    // from unit: "64K" gives 64 and "K", hence 64 << 10 = 65536.
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits)
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    // A unit alone, such as "K", is refused here instead of being read as zero.
    if (digits == 0) return std::nullopt;
    const std::string unit = text.substr(digits);
    if (unit.empty()) return value;
    if (unit == "K") return value << 10;
    if (unit == "M") return value << 20;
    if (unit == "G") return value << 30;
    // Units are matched whole and in capitals, so "10MB" and "64k" end here.
    return std::nullopt;
}

// Registered in every run, gateway or not, so that --help lists them and readGatewayOptions can
// answer one given without --listen with a message of its own.
void addGatewayOptions(CLI::App& app, GatewayArgs& g) {
    const char* group = "Network gateway";
    g.listenOption =
        app.add_option(
               "--listen", g.listen,
               "Run as a DICOM storage SCP on PORT instead of over INPUT: every instance "
               "received (C-STORE) is kept in the spool, synced, before its success is "
               "answered, then anonymized with the options above into OUTPUT under the name "
               "a folder run would give it, and removed from the spool. Runs until SIGTERM or "
               "Ctrl-C, which finish the instances in hand (default: off)")
            ->type_name("PORT")
            ->check(CLI::Range(1, 65535))
            ->group(group);
    // The value is bound by reference to a member of g, which must therefore outlive the parsing;
    // a member whose option is absent keeps its initial value. Going through this helper also
    // enters the option in g.options, on which the later checks rely.
    auto add = [&](const char* name, std::string& value, const char* type, const char* help) {
        g.options.push_back(app.add_option(name, value, help)->type_name(type)->group(group));
    };
    add("--ae-title", g.aeTitle, "AE",
        "With --listen, the gateway's AE title (default: OBSCURION)");
    // An option bound to a vector would otherwise go on taking the words that follow it. With
    // extra arguments off, "--allow A --allow B out" gives the callers A and B and leaves "out"
    // for OUTPUT.
    g.options.push_back(app.add_option("--allow", g.allow,
                                       "With --listen, take associations only from this calling "
                                       "AE title (and, with @HOST, only from that address); "
                                       "repeatable (default: every caller)")
                            ->type_name("AE[@HOST]")
                            ->allow_extra_args(false)
                            ->group(group));
    add("--spool", g.spool, "DIR",
        "With --listen, where received instances wait for their turn; it holds identifying "
        "data (default: OUTPUT.spool beside OUTPUT)");
    add("--quarantine", g.quarantine, "DIR",
        "With --listen, where instances the run fails go, each with NAME.reason.txt beside it "
        "(default: OUTPUT.quarantine beside OUTPUT)");
    add("--max-instance-size", g.maxInstanceSize, "BYTES",
        "With --listen, refuse larger instances (out of resources); K, M or G may follow "
        "(default: 4G)");
    add("--forward", g.forward, "AE@HOST:PORT",
        "With --listen, send each output on to this peer with C-STORE, in its own transfer "
        "syntax where the peer takes it: queued on disk in OUTPUT.forward before its spool copy "
        "goes, retried with a growing pause, resumed after a restart, and never sent again "
        "once the peer acknowledged it (default: none)");
    add("--retrieve", g.retrieve, "AE@HOST:PORT",
        "With --listen, pull the studies of --accession-list or --patient-id-list from this "
        "PACS: a study-level C-FIND for each value, then a C-MOVE of each study found to this "
        "gateway's AE title (which the PACS must know), anonymized into OUTPUT and forwarded "
        "when asked; the run ends once they are written (and sent), with a summary of the "
        "studies and instances found, received, written and failed (default: none)");
    add("--accession-list", g.accessionList, "FILE",
        "With --retrieve, the accession numbers of the studies to pull, one a line");
    add("--patient-id-list", g.patientIdList, "FILE",
        "With --retrieve, the patient IDs whose studies to pull, one a line");
    // Left out of g.options because it does not depend on --listen: the file can bring the port
    // itself.
    app.add_option("--gateway-config", g.config,
                   "Run the gateway with the settings of FILE, key = value lines as in "
                   "obscurion.conf: listen, ae_title, allow (AE[@HOST] words), output, spool, "
                   "quarantine, forward, max_instance_size; the options given here override "
                   "them, and OUTPUT may be left out (default: none; the service reads "
                   "/etc/obscurion/gateway.conf)")
        ->type_name("FILE")
        ->group(group);
}

// Takes what the gateway's settings file says where the command line says
// nothing; false after printing why it cannot be read.
bool readGatewayConfig(GatewayArgs& g, std::string& output) {
    if (g.config.empty()) return true;
    std::map<std::string, std::string> values;
    std::string error;
    if (!obscurion::net::loadGatewayConfig(g.config, values, error)) {
        printError(error);
        return false;
    }
    // Looks an option up by its registered name. A name that is not in g.options gives false,
    // which would let the file override the command line, so the spelling has to match
    // addGatewayOptions.
    auto given = [&](const char* name) {
        for (const CLI::Option* option : g.options) {
            if (option->get_name() == name) return option->count() > 0;
        }
        return false;
    };
    // A key that meets no branch changes nothing, and this is also how a key is passed over when
    // its option was typed.
    for (const auto& [key, value] : values) {
        if (key == "listen") {
            // A typed port wins before the file's value is even examined, so a malformed port in
            // the file does no harm then.
            if (g.listenOption->count() > 0) continue;
            const auto port = byteCount(value);
            // byteCount accepts unit letters, and "1K" would pass as port 1024; the test of the
            // last character refuses it. That test comes last because a value that gave a number
            // is known not to be empty.
            if (!port || *port < 1 || *port > 65535 || value.back() < '0' || value.back() > '9') {
                printError(g.config + ": 'listen' takes a port from 1 to 65535, not '" + value +
                           "'");
                return false;
            }
            g.listen = static_cast<int>(*port);
        } else if (key == "output") {
            // The positional OUTPUT has no entry in g.options, so being empty is what marks it as
            // not given.
            if (output.empty()) output = value;
        } else if (key == "allow" && !given("--allow")) {
            std::string words = value;
            // Commas become blanks and the stream then splits at white space, so "A@HOST, B" and
            // "A@HOST B" both give two words, and doubled separators give no empty one. The list
            // is still empty at this point, since the branch is taken only without --allow.
            std::replace(words.begin(), words.end(), ',', ' ');
            std::istringstream split(words);
            for (std::string word; split >> word;) g.allow.push_back(word);
        } else if (key == "ae_title" && !given("--ae-title")) {
            g.aeTitle = value;
        } else if (key == "spool" && !given("--spool")) {
            g.spool = value;
        } else if (key == "quarantine" && !given("--quarantine")) {
            g.quarantine = value;
        } else if (key == "forward" && !given("--forward")) {
            g.forward = value;
        } else if (key == "max_instance_size" && !given("--max-instance-size")) {
            g.maxInstanceSize = value;
        }
    }
    // Without this test a settings file lacking a port would reach readGatewayOptions looking like
    // a run without a gateway, although INPUT was not registered.
    if (g.listen == 0) {
        printError(g.config + " names no port to listen on (listen = PORT)");
        return false;
    }
    return true;
}

// Checks the gateway's options into `options`; false after printing why.
bool readGatewayOptions(const GatewayArgs& g, obscurion::net::GatewayOptions& options) {
    // Without a port the function only makes sure that no gateway option was typed, and returns
    // with options untouched; main starts the gateway by the port stored there.
    if (g.listen == 0) {
        for (const CLI::Option* option : g.options) {
            if (option->count() > 0) {
                printError(option->get_name() + " needs --listen");
                return false;
            }
        }
        return true;
    }
    // DICOM limits an AE title to 16 characters and uses the backslash to separate values. The
    // title may have come from the settings file; the checks from here on do not distinguish where
    // a value was given, and their messages name the option.
    if (g.aeTitle.empty() || g.aeTitle.size() > 16 || g.aeTitle.find('\\') != std::string::npos) {
        printError("--ae-title takes 1 to 16 characters, not '" + g.aeTitle + "'");
        return false;
    }
    options.listenPort = g.listen;
    options.aeTitle = g.aeTitle;
    for (const std::string& text : g.allow) {
        const auto caller = obscurion::net::parseAllowedCaller(text);
        if (!caller) {
            printError("--allow takes AE or AE@HOST, not '" + text + "'");
            return false;
        }
        options.allow.push_back(*caller);
    }
    if (!g.maxInstanceSize.empty()) {
        const auto size = byteCount(g.maxInstanceSize);
        // Zero is refused along with text that is no number, as a limit of zero bytes would turn
        // away every instance.
        if (!size || *size == 0) {
            printError("--max-instance-size takes a number of bytes, not '" + g.maxInstanceSize +
                       "'");
            return false;
        }
        options.maxInstanceSize = *size;
    }
    // Together with the two tests on --retrieve below, this leaves two valid shapes: no --retrieve
    // and no list, or --retrieve with exactly one list.
    if (!g.accessionList.empty() && !g.patientIdList.empty()) {
        printError("--accession-list and --patient-id-list exclude each other");
        return false;
    }
    if ((!g.accessionList.empty() || !g.patientIdList.empty()) && g.retrieve.empty()) {
        printError("--accession-list and --patient-id-list need --retrieve");
        return false;
    }
    for (const auto& [name, value] :
         {std::pair{"--forward", &g.forward}, {"--retrieve", &g.retrieve}}) {
        // The parsed peer is dropped, since options carries the text itself; parsing it here makes
        // a malformed peer a usage error before the gateway starts. An empty text means that the
        // peer was not asked for.
        if (!value->empty() && !obscurion::net::parsePeer(*value)) {
            printError(std::string(name) + " takes AE@HOST:PORT, not '" + *value + "'");
            return false;
        }
    }
    if (!g.retrieve.empty() && g.accessionList.empty() && g.patientIdList.empty()) {
        printError("--retrieve needs --accession-list or --patient-id-list");
        return false;
    }
    // Folders that were not named are passed on empty; the places beside OUTPUT that the help
    // mentions are not worked out here.
    options.spoolFolder = g.spool;
    options.quarantineFolder = g.quarantine;
    options.forward = g.forward;
    options.retrieve = g.retrieve;
    options.accessionList = g.accessionList;
    options.patientIdList = g.patientIdList;
    return true;
}

}  // namespace

// An exitCode of zero or more tells main to end with it, and -1 tells it to run. After a failure
// parameters may be partly filled, so they are of use only together with -1.
CommandLine parseCommandLine(int argc, char** argv, const ProgramFiles& files,
                             JobParameters& parameters) {
    CLI::App app{
        "Anonymizes DICOM files: every file of the INPUT folder tree (or one file) is "
        "loaded, its patient, physician, institution and date attributes are replaced, "
        "and the result is saved into OUTPUT.",
        ProgramName};
    describeProgram(app);
    // CLI11 writes into this object while parsing, and it in turn holds pointers to options that
    // app owns, so the two have to stay in the same scope until the last count() has been asked.
    Options options;
    // These two are looked for in the raw arguments because the answer decides which positional
    // arguments are registered, and that has to be settled before CLI11 parses.
    const bool configured = namesOption(argc, argv, "--gateway-config");
    const bool gateway = configured || namesOption(argc, argv, "--listen");
    addOptions(app, options, gateway, configured);
    GatewayArgs gatewayArgs;
    addGatewayOptions(app, gatewayArgs);
    try {
        // Requests for help and for the version also arrive as exceptions, of types derived from
        // ParseError. Their handlers therefore stand before the general one, which would otherwise
        // turn --help into a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return {app.exit(e), 0, false};
    } catch (const CLI::CallForVersion& e) {
        return {app.exit(e), 0, false};
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints. CLI11 has exit codes of its own for the kinds of
        // errors; they are dropped in favour of the one code the help promises.
        app.exit(e);
        return {ExitUsage, 0, false};
    }
    // Has to come before the two checks that follow: the file may supply the OUTPUT that
    // argumentsAgree insists on, and its values are to pass through the same tests as typed ones.
    if (!readGatewayConfig(gatewayArgs, options.output)) return {ExitUsage, 0, false};
    if (!argumentsAgree(options, gateway)) return {ExitUsage, 0, false};
    obscurion::net::GatewayOptions gatewayOptions;
    if (!readGatewayOptions(gatewayArgs, gatewayOptions)) return {ExitUsage, 0, false};
    // A mistyped input is the command line's fault, not an empty run.
    if (!gateway) {
        std::error_code error;
        // The form with an error_code keeps a missing path from throwing, so that it ends in the
        // message below.
        const std::filesystem::file_status status = std::filesystem::status(options.input, error);
        if (!std::filesystem::exists(status)) {
            printError("The input '" + options.input + "' does not exist.");
            return {ExitUsage, 0, false};
        }
    }

    Settings settings;
    ExtendedSettings extended;
    // The layers go from weakest to strongest: constructed defaults, then the configuration files,
    // then the typed options. Swapping this with applyOptions would let a file override the
    // command line.
    if (!loadDefaults(options, files, settings, extended)) return {ExitUsage, 0, false};
    applyOptions(options, settings, extended);
    // Comes after the merge, so that the job sees the final settings, and before the assignments
    // below, which write values of the command line straight into parameters and must have the
    // last word.
    copyRunValues(settings, extended, parameters);
    parameters.workers = options.workers;
    if (options.mapping.option->count() > 0) {
        // A typed but empty name is an error and not a way to switch the file off, since an empty
        // mappingFile already means none. The rule and the count test are the same for
        // --pixel-rules and --key below.
        if (options.mapping.value.empty()) {
            printError("--mapping needs a file name");
            return {ExitUsage, 0, false};
        }
        parameters.mappingFile = options.mapping.value;
    }
    if (options.pixelRules.option->count() > 0) {
        if (options.pixelRules.value.empty()) {
            printError("--pixel-rules needs a file name");
            return {ExitUsage, 0, false};
        }
        parameters.pixelRules = options.pixelRules.value;
    }
    if (options.key.option->count() > 0) {
        if (options.key.value.empty()) {
            printError("--key needs a file name");
            return {ExitUsage, 0, false};
        }
        // Replaces the key path that main stored in parameters before the call; without --key that
        // path is not touched here.
        parameters.uidKeyFile = options.key.value;
    }
    // Follows --mapping because it adds the shard to the name chosen there, and follows
    // applyOptions because it judges the merged settings.
    if (!readShard(options, settings, parameters)) return {ExitUsage, 0, false};
    // The gateway's instances come one by one, from no folder.
    if (gateway && (parameters.shardCount > 0 || options.singleFile.value)) {
        // The typed option is tested here and not the merged setting, so a single-file choice
        // saved in config.dat does not keep the gateway from starting.
        printError("The gateway (--listen) takes no --shard and no --single-file");
        return {ExitUsage, 0, false};
    }
    // The log level follows the merged settings, but the verbose flag is that of the option alone:
    // verbose logging saved in config.dat does not set it.
    return {-1, logLevelFor(settings), options.verbose.value, options.countWrites.value,
            gatewayOptions};
}
