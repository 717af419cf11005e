// The default way of saving (large values copied from the source while the
// output is written, into a file opened once) must give exactly what loading
// every value and DCMTK's saveFile give: the same reports, the same log
// lines, the same bytes in every output.
#include <gtest/gtest.h>

#include <map>

#include "EngineTestSupport.h"

#ifdef OBSCURION_CORPUS_PATH

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// All that is compared between two runs. Reports and log lines keep their order; files are keyed
// by path, so the order in which a folder is listed does not matter.
struct Outcome {
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, int>> log;
    std::map<std::string, std::string> files;  // relative path -> bytes
};

// Paths are taken relative to root, so that trees lying in different folders have equal keys.
// Folders themselves are left out, so an extra empty folder would go unnoticed.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = readBytes(e.path());
    }
    return files;
}

// The two runs work in different folders, whose names would otherwise make equal messages differ.
// The root must not be empty: an empty search text matches at once and the loop would not end.
std::string withoutRoot(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    return text;
}

// Runs one job to its end and collects its outcome. With stream false the job is told to take the
// straightforward way, which gives the reference result.
Outcome runOver(const fs::path& root, const fs::path& input, const fs::path& output, bool stream,
                bool overwrite) {
    RunFixture run(input.string(), output.string());
    run.parameters.overwriteExisting = overwrite;
    AnonymizationJob job(run.parameters);
    job.setStraightforward(!stream);
    // A fixed clock gives both runs the same time, so a value derived from it cannot differ
    // between them.
    job.setClock([] {
        return std::chrono::sys_days(std::chrono::year{2026} / 12 / 15) + std::chrono::hours(9);
    });
    job.run();
    Outcome outcome;
    // Each report becomes one text with its message number in front, such as "1925|...", which the
    // counting at the end of the test relies on.
    for (const auto& [message, r] : run.progress.reports()) {
        outcome.reports.push_back(
            std::to_string(message) + "|" + withoutRoot(r.path, root.string()) + "|" + r.name +
            "|" + withoutRoot(r.text, root.string()) + "|" + std::to_string(r.status) + "|" +
            std::to_string(r.total) + "|" + std::to_string(r.current));
    }
    for (auto [text, level] : run.log.lines())
        outcome.log.emplace_back(withoutRoot(text, root.string()), level);
    outcome.files = tree(output);
    return outcome;
}

}  // namespace

TEST(StreamingEquivalenceTest, SameReportsLogAndBytesAsLoadingEverything) {
    // The corpus is generated once and copied for each run, because the in-place case overwrites
    // its own input.
    TempDir dir;
    const std::string command =
        std::string(OBSCURION_CORPUS_PATH) + " mixed '" + (dir / "corpus").string() + "' 160";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // With inPlace the output tree is the input tree, so the comparison then also covers the files
    // the job left alone.
    struct Case {
        const char* name;
        bool inPlace;  // output folder = input folder, overwriting the inputs
        bool overwrite;
    } cases[] = {{"toOutputFolder", false, false}, {"overwriteInPlace", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Indexed by the bool stream: 0 holds the run that loads everything, 1 the streaming run.
        Outcome outcomes[2];
        for (const bool stream : {false, true}) {
            const fs::path root = dir / (std::string(c.name) + (stream ? "-stream" : "-load"));
            fs::create_directories(root / "out");
            fs::copy(dir / "corpus", root / "in", fs::copy_options::recursive);
            const fs::path output = c.inPlace ? root / "in" : root / "out";
            outcomes[stream] = runOver(root, root / "in", output, stream, c.overwrite);
        }
        EXPECT_EQ(outcomes[0].reports, outcomes[1].reports);
        EXPECT_EQ(outcomes[0].log, outcomes[1].log);
        // Equal sizes, together with every name of the first map being found in the second, mean
        // that neither run wrote a file the other lacks.
        ASSERT_EQ(outcomes[0].files.size(), outcomes[1].files.size());
        for (const auto& [name, bytes] : outcomes[0].files) {
            EXPECT_TRUE(outcomes[1].files.count(name) && outcomes[1].files.at(name) == bytes)
                << name;
        }
        // The corpus holds successes and failures of every kind.
        int succeeded = 0, failed = 0;
        for (const std::string& r : outcomes[0].reports) {
            // rfind with position 0 tests for a prefix; the bool adds 1 for a match.
            succeeded += r.rfind("1925|", 0) == 0;
            failed += r.rfind("1926|", 0) == 0;
        }
        // Without these lower bounds, two runs that did nothing would pass as equal.
        EXPECT_GT(succeeded, 100);
        EXPECT_GT(failed, 10);
    }
}

#endif
