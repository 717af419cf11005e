// The default way of saving (most outputs written from their sources' own
// bytes, the others with large values copied from the source while the
// output is written, into a file opened once) must give exactly what loading
// every value and DCMTK's saveFile give: the same reports, the same log
// lines, the same bytes in every output, over each corpus the benchmark
// makes (but its files of 250 MB). So must a run whose files are loaded by
// several threads ahead of the one that processes them in order.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "JobTestSupport.h"
#include "KeyFile.h"

#ifdef OBSCURION_CORPUS_PATH

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::vector<std::string> reports;
    std::vector<std::pair<std::string, int>> log;
    std::map<std::string, std::string> files;  // relative path -> bytes
    WriteCounts counts;
};

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = readBytes(e.path());
    }
    return files;
}

std::string withoutRoot(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    return text;
}

struct RunChoices {
    bool stream = true;
    bool overwrite = false;
    int workers = 1;
    bool profile = false;           // with sub-folders kept and a mapping written
    fs::path key;                   // of the profile's UIDs, shared by the runs compared
    std::string corpus = "corpus";  // the folder below the test's folder
};

Outcome runOver(const fs::path& root, const fs::path& input, const fs::path& output,
                const RunChoices& choices) {
    RunFixture run(input.string(), output.string());
    run.parameters.overwriteExisting = choices.overwrite;
    run.parameters.workers = choices.workers;
    if (choices.profile) {
        run.parameters.basicProfile = 1;
        run.parameters.uidKeyFile = choices.key.string();
        run.parameters.keepSubfolders = 1;
        run.parameters.mappingFile = (root / "mapping.csv").string();
    }
    Outcome outcome;
    run.parameters.writeCounts = &outcome.counts;
    AnonymizationJob job(run.parameters);
    job.setStraightforward(!choices.stream);
    job.setClock([] {
        return std::chrono::sys_days(std::chrono::year{2026} / 12 / 15) + std::chrono::hours(9);
    });
    job.run();
    for (const auto& [message, r] : run.progress.reports()) {
        outcome.reports.push_back(
            std::to_string(message) + "|" + withoutRoot(r.path, root.string()) + "|" + r.name +
            "|" + withoutRoot(r.text, root.string()) + "|" + std::to_string(r.status) + "|" +
            std::to_string(r.total) + "|" + std::to_string(r.current));
    }
    for (auto [text, level] : run.log.lines())
        outcome.log.emplace_back(withoutRoot(text, root.string()), level);
    outcome.files = tree(output);
    if (choices.profile) {
        outcome.files["(mapping)"] = withoutRoot(readBytes(root / "mapping.csv"), root.string());
    }
    return outcome;
}

// A corpus of the benchmark's generator, of `count` entries, written into
// `folder`; by default the mixed one.
bool writeCorpus(const fs::path& folder, const std::string& kind = "mixed", int count = 160) {
    const std::string command = std::string(OBSCURION_CORPUS_PATH) + " " + kind + " '" +
                                folder.string() + "' " + std::to_string(count);
    return std::system(command.c_str()) == 0;
}

// One run over a copy of the corpus in a folder of its own, `name` below
// `dir`: into its output folder, or in place over the copy.
Outcome runOverCopy(const fs::path& dir, const std::string& name, bool inPlace,
                    const RunChoices& choices) {
    const fs::path root = dir / name;
    fs::create_directories(root / "out");
    fs::copy(dir / choices.corpus, root / "in", fs::copy_options::recursive);
    return runOver(root, root / "in", inPlace ? root / "in" : root / "out", choices);
}

void expectSameOutcome(const Outcome& actual, const Outcome& expected) {
    EXPECT_EQ(actual.reports, expected.reports);
    EXPECT_EQ(actual.log, expected.log);
    ASSERT_EQ(actual.files.size(), expected.files.size());
    for (const auto& [name, bytes] : expected.files) {
        EXPECT_TRUE(actual.files.count(name) && actual.files.at(name) == bytes) << name;
    }
}

}  // namespace

TEST(StreamingEquivalenceTest, EveryCorpusGivesTheSameReportsLogAndBytesAsLoadingEverything) {
    TempDir dir;
    ASSERT_TRUE(writeCorpus(dir / "corpus"));
    ASSERT_TRUE(writeCorpus(dir / "small", "small", 100));
    ASSERT_TRUE(writeCorpus(dir / "ct", "ct", 8));
    // Every file of these is written from its own bytes.
    for (const char* corpus : {"small", "ct"}) {
        SCOPED_TRACE(corpus);
        Outcome outcomes[2];
        for (const bool stream : {false, true}) {
            RunChoices choices;
            choices.stream = stream;
            choices.corpus = corpus;
            outcomes[stream] = runOverCopy(
                dir.path(), std::string(corpus) + (stream ? "-stream" : "-load"), false, choices);
        }
        expectSameOutcome(outcomes[1], outcomes[0]);
        EXPECT_EQ(outcomes[1].counts.direct, static_cast<int>(outcomes[0].files.size()));
        EXPECT_EQ(outcomes[1].counts.encoded, 0);
        EXPECT_EQ(outcomes[0].counts.encoded, static_cast<int>(outcomes[0].files.size()));
    }

    struct Case {
        const char* name;
        bool inPlace;  // output folder = input folder, overwriting the inputs
        bool overwrite;
    } cases[] = {{"toOutputFolder", false, false}, {"overwriteInPlace", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcomes[2];
        for (const bool stream : {false, true}) {
            RunChoices choices;
            choices.stream = stream;
            choices.overwrite = c.overwrite;
            outcomes[stream] =
                runOverCopy(dir.path(), std::string(c.name) + (stream ? "-stream" : "-load"),
                            c.inPlace, choices);
        }
        expectSameOutcome(outcomes[1], outcomes[0]);
        // Files of every kind take each way, most of them the direct one.
        const WriteCounts& counts = outcomes[1].counts;
        std::cout << c.name << ": " << counts.direct << " of " << counts.direct + counts.encoded
                  << " outputs written from their sources' bytes\n";
        EXPECT_GT(counts.direct, counts.encoded);
        EXPECT_GT(counts.encoded, 0);
        // The corpus holds successes and failures of every kind.
        int succeeded = 0, failed = 0;
        for (const std::string& r : outcomes[0].reports) {
            succeeded += r.rfind("1925|", 0) == 0;
            failed += r.rfind("1926|", 0) == 0;
        }
        EXPECT_GT(succeeded, 100);
        EXPECT_GT(failed, 10);
    }
}

TEST(ParallelEquivalenceTest, AnyNumberOfWorkersGivesTheSequentialReportsLogAndBytes) {
    TempDir dir;
    ASSERT_TRUE(writeCorpus(dir / "corpus"));
    // Made before the runs: only the run that makes it says so.
    std::vector<unsigned char> key;
    ASSERT_TRUE(loadOrCreateUidKey((dir / "uid.key").string(), key).good());

    struct Case {
        const char* name;
        bool inPlace;  // output folder = input folder, overwriting the inputs
        bool overwrite;
        bool profile;
    } cases[] = {{"toOutputFolder", false, false, false},
                 {"overwriteInPlace", true, true, false},
                 {"profileSubfoldersMapping", false, false, true}};
    for (const Case& c : cases) {
        std::map<int, Outcome> outcomes;
        for (const int workers : {1, 2, 4}) {
            RunChoices choices;
            choices.overwrite = c.overwrite;
            choices.workers = workers;
            choices.profile = c.profile;
            choices.key = dir / "uid.key";
            outcomes[workers] =
                runOverCopy(dir.path(), std::string(c.name) + "-" + std::to_string(workers),
                            c.inPlace, choices);
        }
        const Outcome& sequential = outcomes[1];
        for (const int workers : {2, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            expectSameOutcome(outcomes[workers], sequential);
        }
        EXPECT_GT(sequential.files.size(), 100u);
    }
}

#endif
