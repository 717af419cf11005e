// One file's processing over arbitrary bytes: the bytes are the input of a
// single-file run with every rule and the patient numbering on, saving into
// a folder of its own, with the rules alone and with the basic
// de-identification profile after them. The file gets exactly one result; a
// success leaves one output that DCMTK reads, a failure leaves nothing; the
// fast ways of writing (from the source's own bytes, or streamed) give the
// very bytes of DCMTK's saveFile over the file loaded whole, and so does
// every other run over the same file.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/oflog/oflog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "AnonymizationJob.h"
#include "EveryOption.h"
#include "FuzzSupport.h"
#include "JobTypes.h"

namespace fs = std::filesystem;
using fuzzing::check;

namespace {

// Counts the file results among the posted reports.
class Results : public ProgressWindow {
  public:
    void postReport(int, const JobReport& report) override {
        if (report.code == FileSucceeded) ++succeeded;
        if (report.code == FileFailed) ++failed;
    }
    int succeeded = 0;
    int failed = 0;
};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Outcome {
    bool succeeded = false;
    std::string output;
};

// The ways a file is anonymized: the rules alone, with the basic profile,
// and with the profile keeping date intervals under keyed patient IDs.
enum class Way { rules, profile, keyedIntervals };

Outcome anonymize(const fs::path& input, const fs::path& folder, bool plain, Way way) {
    fs::remove_all(folder);
    fs::create_directory(folder);
    JobParameters parameters;
    parameters.inputPath = input.string();
    parameters.outputPath = (folder / "out.dcm").string();
    parameters.singleFile = 1;
    testing_support::setEveryOption(parameters);
    parameters.basicProfile = way != Way::rules ? 1 : 0;
    parameters.keepIntervals = way == Way::keyedIntervals ? 1 : 0;
    parameters.keyedPatientId = way == Way::keyedIntervals ? 1 : 0;
    // Made at the first run and kept, so that every run maps UIDs alike.
    parameters.uidKeyFile = (fuzzing::scratch() / "uid.key").string();
    JobReport report;
    Results results;
    parameters.jobReport = &report;
    parameters.progressWindow = &results;

    AnonymizationJob job(parameters);
    // One fixed day, so that both ways date the output alike.
    job.setClock([] { return std::chrono::system_clock::from_time_t(1700000000); });
    job.setStraightforward(plain);
    job.run();

    check(results.succeeded + results.failed == 1, "the file got no result or two");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    Outcome outcome;
    outcome.succeeded = results.succeeded == 1;
    if (!outcome.succeeded) {
        check(entries == 0, "a failed file left something in the output folder");
        return outcome;
    }
    check(entries == 1, "a saved file left more than its output");
    outcome.output = readAll(folder / "out.dcm");
    DcmFileFormat written;
    check(written.loadFile((folder / "out.dcm").c_str()).good(), "DCMTK cannot read an output");
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // DCMTK's warnings about damaged input would flood the fuzzer's output.
    OFLog::configure(OFLogger::OFF_LOG_LEVEL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path input = fuzzing::scratch() / "input.dcm";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out), "cannot write the input file");
    }
    for (const Way way : {Way::rules, Way::profile, Way::keyedIntervals}) {
        const Outcome fast = anonymize(input, fuzzing::scratch() / "fast", false, way);
        const Outcome plain = anonymize(input, fuzzing::scratch() / "plain", true, way);
        check(fast.succeeded == plain.succeeded, "the two ways of writing disagree on success");
        check(fast.output == plain.output, "the two ways of writing give different bytes");
    }
    // Every run gives the same output: no UID made up at each save.
    const Outcome again = anonymize(input, fuzzing::scratch() / "again", false, Way::rules);
    const Outcome first = anonymize(input, fuzzing::scratch() / "fast", false, Way::rules);
    check(again.output == first.output, "two runs over one file give different bytes");
    return 0;
}
