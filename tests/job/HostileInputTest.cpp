// Files built to hurt: nesting that would overflow the stack, counts that
// would exhaust memory, inputs replaced while they are processed, and pixel
// data placed to mislead the output's copy of it. Each fails on its own, or
// is processed as the file that was loaded, while the run goes on.
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "JobTestSupport.h"
#include "StructureScan.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Raw pieces of explicit VR little endian, for structures DCMTK could not
// even write without the recursion they are meant to provoke.
std::string le16(Uint16 v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(Uint32 v) {
    return le16(static_cast<Uint16>(v & 0xFFFF)) + le16(static_cast<Uint16>(v >> 16));
}
std::string tag(Uint16 group, Uint16 element) { return le16(group) + le16(element); }

const std::string sequenceStart =
    tag(0x0040, 0xA730) + "SQ" + std::string(2, '\0') + le32(0xFFFFFFFF);
const std::string itemStart = tag(0xFFFE, 0xE000) + le32(0xFFFFFFFF);
const std::string itemEnd = tag(0xFFFE, 0xE00D) + le32(0);
const std::string sequenceEnd = tag(0xFFFE, 0xE0DD) + le32(0);

// Sequences of one item each, nested `depth` deep.
std::string nesting(int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += sequenceStart + itemStart;
    for (int i = 0; i < depth; ++i) bytes += itemEnd + sequenceEnd;
    return bytes;
}

// One sequence of `count` empty items.
std::string emptyItems(std::uint64_t count) {
    std::string bytes = sequenceStart;
    const std::string item = tag(0xFFFE, 0xE000) + le32(0);
    bytes.reserve(bytes.size() + count * item.size() + sequenceEnd.size());
    for (std::uint64_t i = 0; i < count; ++i) bytes += item;
    return bytes + sequenceEnd;
}

// One item holding `count` distinct empty elements.
std::string manyElements(std::uint64_t count) {
    std::string bytes = sequenceStart + itemStart;
    bytes.reserve(bytes.size() + count * 8 + 16);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto group = static_cast<Uint16>(0x0009 + 2 * (i / 0xE000));
        bytes += tag(group, static_cast<Uint16>(0x1000 + i % 0xE000)) + "LO" + le16(0);
    }
    return bytes + itemEnd + sequenceEnd;
}

// A file of DCMTK's with `structure` appended to its data set.
void writeWithStructure(const fs::path& file, const std::string& structure) {
    writeDicom(file, patientFile("p1"));
    std::ofstream(file, std::ios::binary | std::ios::app) << structure;
}

// How a run ended in a child process, and the reports it made there.
struct ChildRun {
    std::string ending;  // empty: the child returned normally
    std::vector<JobReport> reports;

    // The codes and texts of the reports about one file.
    std::vector<std::pair<int, std::string>> about(const std::string& name) const {
        std::vector<std::pair<int, std::string>> result;
        for (const JobReport& r : reports) {
            if (r.name == name) result.emplace_back(r.code, r.text);
        }
        return result;
    }
};

// Runs `body`, which makes a run and answers its reports, in a child, so
// that a run that crashes or hangs fails the test instead of ending the test
// program. A child still running after two minutes is stopped.
ChildRun runInChild(const std::function<std::vector<JobReport>()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {"no pipe", {}};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::alarm(120);
        std::string out;
        for (const JobReport& r : body()) {
            out += std::to_string(r.code) + '\t' + r.name + '\t' + r.text + '\t' +
                   std::to_string(r.status) + '\n';
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(2);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string in;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) in.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildRun result;
    if (WIFSIGNALED(status)) {
        result.ending = std::string("killed by ") + strsignal(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.ending = "failed";
    }
    std::istringstream lines(in);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        JobReport r;
        std::string code, status;
        std::getline(fields, code, '\t');
        std::getline(fields, r.name, '\t');
        std::getline(fields, r.text, '\t');
        std::getline(fields, status, '\t');
        r.code = std::stoi(code);
        r.status = std::stoi(status);
        result.reports.push_back(r);
    }
    return result;
}

std::vector<JobReport> reportsOf(const RunFixture& run) {
    std::vector<JobReport> result;
    for (const auto& [message, report] : run.progress.reports()) result.push_back(report);
    return result;
}

std::string refusal(const std::string& exceeded) {
    return "File structure exceeds the limits (" + exceeded + ").";
}

}  // namespace

TEST(HostileInputTest, FilesBeyondTheStructureLimitsFailAloneAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::function<std::string()> structure;
        std::string exceeded;  // empty: the file is within the limits
    } cases[] = {
        {"sixThousandLevels", [] { return nesting(6000); },
         "nesting depth over " + std::to_string(MaxNestingDepth)},
        {"oneLevelTooMany", [] { return nesting(MaxNestingDepth + 1); },
         "nesting depth over " + std::to_string(MaxNestingDepth)},
        {"asDeepAsAllowed", [] { return nesting(MaxNestingDepth); }, ""},
        {"oneItemTooMany", [] { return emptyItems(MaxItems + 1); },
         "item count over " + std::to_string(MaxItems)},
        {"oneElementTooMany", [] { return manyElements(MaxElements + 1); },
         "element count over " + std::to_string(MaxElements)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        writeWithStructure(dir / "in" / "hostile.dcm", c.structure());
        writeDicom(dir / "in" / "good.dcm", patientFile("p2"));

        const ChildRun run = runInChild([&] {
            RunFixture fixture((dir / "in").string(), (dir / "out").string());
            fixture.run();
            return reportsOf(fixture);
        });
        ASSERT_EQ(run.ending, "");
        const auto hostile = run.about("hostile.dcm");
        if (c.exceeded.empty()) {
            ASSERT_FALSE(hostile.empty());
            EXPECT_EQ(hostile.back(),
                      std::make_pair(int{FileSucceeded}, std::string("File anonymized.")));
        } else {
            const std::vector<std::pair<int, std::string>> refused = {
                {ReportError, refusal(c.exceeded)}, {FileFailed, "Anonymizing failed."}};
            EXPECT_EQ(hostile, refused);
            EXPECT_FALSE(fs::exists(dir / "out" / "hostile.dcm"));
        }
        const auto good = run.about("good.dcm");
        ASSERT_FALSE(good.empty());
        EXPECT_EQ(good.back().first, FileSucceeded);
        EXPECT_TRUE(readAttribute(dir / "out" / "good.dcm", DCM_PatientID).found);
        EXPECT_EQ(run.reports.back().code, JobFinished);
    }
}

namespace {

// A deflated file whose data set holds a patient and then a value whose
// header claims `claimed` bytes, of which only `present` follow.
void writeDeflatedWithValue(const fs::path& file, Uint32 claimed, std::size_t present) {
    auto element = [](Uint16 group, Uint16 number, const char* vr, const std::string& value) {
        return tag(group, number) + vr + le16(static_cast<Uint16>(value.size())) + value;
    };
    const std::string xfer = std::string(UID_DeflatedExplicitVRLittleEndianTransferSyntax) + '\0';
    const std::string metaBody =
        tag(0x0002, 0x0001) + "OB" + std::string(2, '\0') + le32(2) + std::string("\0\1", 2) +
        element(0x0002, 0x0002, "UI", std::string(UID_SecondaryCaptureImageStorage) + '\0') +
        element(0x0002, 0x0003, "UI", "1.2.3.4") + element(0x0002, 0x0010, "UI", xfer);
    const std::string dataSet = element(0x0010, 0x0010, "PN", "Doe^John") +
                                element(0x0010, 0x0020, "LO", "p1") + tag(0x0011, 0x1010) + "OB" +
                                std::string(2, '\0') + le32(claimed) + std::string(present, 'x');

    DcmOutputFileStream out(file.c_str());
    const std::string head =
        std::string(128, '\0') + "DICM" +
        element(0x0002, 0x0000, "UL", le32(static_cast<Uint32>(metaBody.size()))) + metaBody;
    out.write(head.data(), static_cast<offile_off_t>(head.size()));
    ASSERT_TRUE(out.installCompressionFilter(ESC_zlib).good());
    out.write(dataSet.data(), static_cast<offile_off_t>(dataSet.size()));
    out.flush();
    ASSERT_TRUE(out.status().good());
}

}  // namespace

// DCMTK takes a value of inflated data into memory at the length its header
// claims before reading it: a file of a few hundred bytes could make it take
// gigabytes. Such a file fails with DCMTK's own verdict, without the memory.
TEST(HostileInputTest, ADeflatedValueClaimingMoreThanTheDataFailsWithoutTakingIt) {
    const std::string ended = OFCondition(EC_InvalidStream).text();
    const std::string cut = OFCondition(EC_StreamNotifyClient).text();
    const struct {
        const char* name;
        Uint32 claimed;
        std::size_t present;
        std::size_t cutBytes;  // taken from the end of the compressed data
        bool pastEnd;
        std::string error;  // empty: the file is anonymized, or (small claims) DCMTK's verdict
    } cases[] = {
        {"whole", 10, 10, 0, false, ""},
        {"oneAndAHalfGigabytesClaimed", 1'500'000'000, 10, 0, true, ended},
        {"fourGigabytesClaimed", 0xFFFFFFF0, 10, 0, true, ended},
        {"claimedAndCompressedDataCut", 1'500'000'000, 300, 4, true, cut},
        {"smallClaimLeftToDcmtk", 11, 10, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path input = dir / "deflated.dcm";
        writeDeflatedWithValue(input, c.claimed, c.present);
        if (c.cutBytes > 0) {
            const std::string bytes = readBytes(input);
            writeBytes(input, bytes.substr(0, bytes.size() - c.cutBytes));
        }
        const StructureScan scan = scanStructure(input.string());
        EXPECT_EQ(scan.valuePastInflatedEnd, c.pastEnd);
        // A small claim costs DCMTK little: its verdict stands as it gives it.
        DcmFileFormat reference;
        const OFCondition dcmtk = c.pastEnd ? EC_Normal : reference.loadFile(input.c_str());

        const ChildRun run = runInChild([&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // Far less memory than the claims: taking them would fail.
            const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
            ::setrlimit(RLIMIT_AS, &limit);
#endif
            RunFixture fixture(input.string(), (dir / "out.dcm").string());
            fixture.parameters.singleFile = 1;
            fixture.run();
            return reportsOf(fixture);
        });
        ASSERT_EQ(run.ending, "");
        const auto about = run.about(input.string());
        ASSERT_FALSE(about.empty());
        const std::string error = c.pastEnd ? c.error : dcmtk.bad() ? dcmtk.text() : "";
        if (error.empty()) {
            EXPECT_EQ(about.back().first, FileSucceeded);
        } else {
            const std::vector<std::pair<int, std::string>> failed = {
                {ReportError, error}, {FileFailed, "Anonymizing failed."}};
            EXPECT_EQ(about, failed);
            EXPECT_FALSE(fs::exists(dir / "out.dcm"));
        }
    }
}

namespace {

// Records the reports and acts on each, on the job's own thread, so that a
// test can change the file system at a known step of the processing.
class ActingProgress : public RecordingProgress {
  public:
    std::function<void(const JobReport&)> act;
    void postReport(int message, const JobReport& report) override {
        RecordingProgress::postReport(message, report);
        if (act) act(report);
    }
};

// One file through the job in single-file mode, at a fixed date; `act` sees
// every report.
std::vector<JobReport> processOne(const fs::path& input, const fs::path& output,
                                  bool straightforward, bool readAgainByPath,
                                  const std::function<void(const JobReport&)>& act = {}) {
    RunFixture run(input.string(), output.string());
    ActingProgress progress;
    progress.act = act;
    run.parameters.progressWindow = &progress;
    run.parameters.singleFile = 1;
    AnonymizationJob job(run.parameters);
    job.setStraightforward(straightforward);
    job.setReadAgainByPath(readAgainByPath);
    job.setClock([] { return std::chrono::sys_days(std::chrono::year{2026} / 1 / 2); });
    job.run();
    std::vector<JobReport> reports;
    for (const auto& [message, report] : progress.reports()) reports.push_back(report);
    return reports;
}

// A file of `pixelBytes` of pixel data, all of them `value`.
void writeFilled(const fs::path& file, const std::string& patientId, std::size_t pixelBytes,
                 Uint8 value) {
    DicomContent content = patientFile(patientId);
    content.pixelBytes = pixelBytes;
    writeDicom(file, content);
    DcmFileFormat fileFormat;
    ASSERT_TRUE(fileFormat.loadFile(file.c_str()).good());
    fileFormat.loadAllDataIntoMemory();
    const std::vector<Uint8> pixels(pixelBytes, value);
    fileFormat.getDataset()->putAndInsertUint8Array(DCM_PixelData, pixels.data(),
                                                    static_cast<unsigned long>(pixels.size()));
    ASSERT_TRUE(fileFormat.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
}

// The pixel data of a file as DCMTK reads it.
std::string pixelsOf(const fs::path& file) {
    DcmFileFormat fileFormat;
    if (fileFormat.loadFile(file.c_str()).bad()) return "(not loaded)";
    const Uint8* pixels = nullptr;
    unsigned long count = 0;
    if (fileFormat.getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &count).bad())
        return "(no pixel data)";
    return std::string(reinterpret_cast<const char*>(pixels), count);
}

}  // namespace

// The input is taken away, replaced by another file or a pipe, or rewritten
// once it has been loaded and before its output is written, where values
// still to be read from it (its pixel data) are copied. The file that was
// opened may still be there as it was, read through its opening, but the
// change of its links changed it too: the file fails, in every way.
TEST(HostileInputTest, AnInputChangedWhileItIsProcessedNeverMixesIntoItsOutput) {
    struct Replacement {
        const char* name;
        std::function<void(const fs::path& input, const fs::path& other)> apply;
    } replacements[] = {
        {"replacedByAnotherFile",
         [](const fs::path& input, const fs::path& other) { fs::rename(other, input); }},
        {"replacedByAPipe",
         [](const fs::path& input, const fs::path& other) {
             const fs::path pipe = other.parent_path() / "pipe";
             ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             fs::rename(pipe, input);
         }},
        {"removed", [](const fs::path& input, const fs::path&) { fs::remove(input); }},
        {"rewrittenInPlace",
         [](const fs::path& input, const fs::path& other) { writeBytes(input, readBytes(other)); }},
    };
    struct Way {
        const char* name;
        bool straightforward;
        bool readAgainByPath;
    } ways[] = {{"streaming", false, false},
                {"loadingEverything", true, false},
                {"streamingByPath", false, true},
                {"loadingEverythingByPath", true, true}};
    const std::string changed = "File changed while it was processed.";
    for (const Way& way : ways) {
        for (const Replacement& replacement : replacements) {
            SCOPED_TRACE(std::string(way.name) + " " + replacement.name);
            TempDir dir;
            writeFilled(dir / "in.dcm", "p1", 8192, 0x11);
            writeFilled(dir / "other.dcm", "p2", 9000, 0xEE);

            const ChildRun run = runInChild([&] {
                return processOne(dir / "in.dcm", dir / "out.dcm", way.straightforward,
                                  way.readAgainByPath, [&](const JobReport& r) {
                                      if (r.text == "Start to process the file.")
                                          replacement.apply(dir / "in.dcm", dir / "other.dcm");
                                  });
            });
            ASSERT_EQ(run.ending, "");
            const auto reports = run.about((dir / "in.dcm").string());
            ASSERT_GE(reports.size(), 2u);
            EXPECT_EQ(reports[reports.size() - 2], std::make_pair(int{ReportError}, changed));
            EXPECT_EQ(reports.back().first, FileFailed);
            EXPECT_FALSE(fs::exists(dir / "out.dcm"));
        }
    }
}

// A source rewritten in place with the same size, its modification time set
// back as `rsync --inplace` sets it, after it was last found unchanged and
// before its output is written: the values still to be read from it (its
// pixel data, beyond what was read into memory) would come from the other
// file. The change time tells, and the file fails in every way of writing.
TEST(HostileInputTest, AnInputRewrittenInPlaceJustBeforeItsOutputIsWrittenFails) {
    const struct {
        const char* name;
        bool straightforward;
        bool direct;
    } ways[] = {{"fromItsOwnBytes", false, true},
                {"streaming", false, false},
                {"loadingEverything", true, false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        // Larger than what is read into memory whole.
        writeFilled(dir / "in.dcm", "p1", 400 * 1024, 0x11);
        writeFilled(dir / "other.dcm", "p1", 400 * 1024, 0xEE);
        ASSERT_EQ(fs::file_size(dir / "in.dcm"), fs::file_size(dir / "other.dcm"));
        RunFixture run((dir / "in.dcm").string(), (dir / "out.dcm").string());
        run.parameters.singleFile = 1;
        AnonymizationJob job(run.parameters);
        job.setStraightforward(way.straightforward);
        job.setDirectCopy(way.direct);
        job.setBeforeWriting([&](const std::string& source) {
            struct stat before {};
            ASSERT_EQ(::stat(source.c_str(), &before), 0);
            const std::string other = readBytes(dir / "other.dcm");
            const int fd = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0),
                      static_cast<ssize_t>(other.size()));
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        });
        job.run();
        std::vector<std::pair<int, std::string>> reports;
        for (const auto& [message, report] : run.progress.reports())
            reports.emplace_back(report.code, report.text);
        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(
            reports[reports.size() - 3],
            std::make_pair(int{ReportError}, std::string("File changed while it was processed.")));
        EXPECT_EQ(reports[reports.size() - 2].first, FileFailed);
        EXPECT_FALSE(fs::exists(dir / "out.dcm"));
    }
}

// A file that the folder listed as a regular file may be something else by
// the time it is opened: a link put in its place is followed only after a
// look at what it leads to, so that a pipe behind it is never opened.
TEST(HostileInputTest, AListedFileReplacedByALinkIsLookedAtBeforeItIsOpened) {
    const struct {
        const char* name;
        bool toPipe;  // the link leads to a pipe, else to another DICOM file
    } cases[] = {{"linkToAPipe", true}, {"linkToAFile", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "in");
        writeDicom(dir / "in" / "a.dcm", patientFile("p1"));
        writeDicom(dir / "other.dcm", patientFile("p2"));
        const fs::path pipe = dir / "pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        RunFixture run((dir / "in").string(), (dir / "out").string());
        AnonymizationJob job(run.parameters);
        job.collectFiles();
        ASSERT_EQ(job.fileList().size(), 1u);
        const FileEntry entry = job.fileList()[0];
        ASSERT_TRUE(entry.listedRegular);

        fs::remove(dir / "in" / "a.dcm");
        fs::create_symlink(c.toPipe ? pipe : dir / "other.dcm", dir / "in" / "a.dcm");
        const PreparedFile prepared = job.prepareFile(entry);
        if (c.toPipe) {
            EXPECT_TRUE(prepared.loaded == EC_InvalidStream) << prepared.loaded.text();
            // The prepared file holds what it opened: a pipe without a
            // reader refuses a writer that does not wait.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            const int error = errno;
            if (writer >= 0) ::close(writer);
            EXPECT_LT(writer, 0);
            EXPECT_EQ(error, ENXIO);
        } else {
            ASSERT_TRUE(prepared.loaded.good()) << prepared.loaded.text();
            OFString id;
            prepared.fileFormat->getDataset()->findAndGetOFString(DCM_PatientID, id);
            EXPECT_EQ(id, "p2");
        }
    }
}

// Where the output's pixel data is copied from the source as it stands, the
// place of that pixel data is the one DCMTK read it from.
TEST(HostileInputTest, PixelDataIsCopiedFromWhereItWasRead) {
    // 00107FE0 is a length whose four bytes, E0 7F 10 00, are also the start
    // of the pixel data's tag: with a copy of the rest of its header at the
    // start of its value, the header is found again 8 bytes further on.
    constexpr Uint32 echoingLength = 0x00107FE0;
    struct Case {
        const char* name;
        std::size_t pixelBytes;
        std::function<void(std::string& bytes)> craft;
        bool copiedFromTheSource;  // the pixel data is the last thing in the file
    } cases[] = {
        {"plain", 8192, [](std::string&) {}, true},
        {"headerEchoAndStrayDelimiter", echoingLength,
         [&](std::string& bytes) {
             const std::size_t value = bytes.size() - echoingLength;
             bytes.replace(value, 8,
                           std::string("OB") + std::string(2, '\0') + le32(echoingLength));
             bytes += tag(0xFFFE, 0xE00D) + le32(0);
         },
         false},
        {"secondPixelData", 8192,
         [](std::string& bytes) {
             bytes += tag(0x7FE0, 0x0010) + "OB" + std::string(2, '\0') + le32(8192) +
                      std::string(8192, '\x5A');
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DicomContent content = patientFile("p1");
        content.pixelBytes = c.pixelBytes;
        writeDicom(dir / "in.dcm", content);
        std::string bytes = readBytes(dir / "in.dcm");
        c.craft(bytes);
        writeBytes(dir / "in.dcm", bytes);
        EXPECT_EQ(scanStructure((dir / "in.dcm").string()).trailingPixelData.has_value(),
                  c.copiedFromTheSource);

        for (const bool straightforward : {false, true}) {
            const fs::path output = dir / (straightforward ? "loaded.dcm" : "streamed.dcm");
            const auto reports = processOne(dir / "in.dcm", output, straightforward, false);
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports[reports.size() - 2].code, FileSucceeded) << straightforward;
        }
        EXPECT_TRUE(pixelsOf(dir / "streamed.dcm") == pixelsOf(dir / "in.dcm"));
        EXPECT_TRUE(readBytes(dir / "streamed.dcm") == readBytes(dir / "loaded.dcm"));
    }
}

// The input is opened by the program itself now, before DCMTK reads it: what
// cannot be opened or read is still reported with DCMTK's own text and code.
TEST(HostileInputTest, AnInputThatCannotBeReadIsReportedAsDcmtkReportsIt) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    writeDicom(dir / "secret.dcm", patientFile("p1"));
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "secret.dcm", fs::perms::owner_read | fs::perms::owner_write);

    // The report of a failed load: its text and status.
    auto reported = [&](const fs::path& input) {
        RunFixture run(input.string(), (dir / "out.dcm").string());
        run.parameters.singleFile = 1;
        run.run();
        const auto errors = run.reportsOf(ReportError);
        return errors.size() == 1 && run.reportsOf(FileFailed).size() == 1
                   ? std::make_pair(errors[0].text, errors[0].status)
                   : std::make_pair(std::string("(no single load error)"), 0);
    };
    auto dcmtks = [](const fs::path& input) {
        DcmFileFormat fileFormat;
        const OFCondition loaded = fileFormat.loadFile(input.c_str());
        return std::make_pair(std::string(loaded.text()), int{loaded.code()});
    };
    for (const char* name : {"missing.dcm", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reported(dir / name), dcmtks(dir / name));
    }
    // DCMTK itself would wait for ever on a pipe.
    const OFCondition invalid(EC_InvalidStream);
    EXPECT_EQ(reported(dir / "pipe"),
              std::make_pair(std::string(invalid.text()), int{invalid.code()}));
    EXPECT_TRUE(runUnprivileged([&] {
        return dcmtks(dir / "secret.dcm").second != 0 &&
               reported(dir / "secret.dcm") == dcmtks(dir / "secret.dcm");
    }));
}
