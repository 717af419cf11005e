// An output written from its source's own bytes must be exactly what loading
// every value and DCMTK's saveFile give, whatever form the source stores its
// elements in: each file below is run both ways, and the reports and the
// bytes must agree. Where the file can be copied at all, it must be.
#include <gtest/gtest.h>

#include <map>

#include "JobTestSupport.h"
#include "RawDicom.h"

using namespace testing_support;
namespace raw = testing_support::raw;
namespace fs = std::filesystem;

namespace {

// The transfer syntaxes the cases name to raw::file: explicit VR little endian, implicit VR little
// endian and RLE Lossless. The name must match how the elements are built: patient(true) goes with
// ExplicitLittle and with Rle, whose data set is explicit VR too, and patient(false) goes with
// ImplicitLittle.
constexpr const char* ExplicitLittle = "1.2.840.10008.1.2.1";
constexpr const char* ImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* Rle = "1.2.840.10008.1.2.5";

// What one run leaves behind to compare: its reports as text, the output file's bytes and the
// job's write counters. Bytes that stay empty mean that no output file was there after the run;
// the test tells a failed file by that.
struct Outcome {
    std::vector<std::string> reports;
    std::string bytes;
    WriteCounts counts;
};

// Runs the job once on a single file. With `plain` set it takes the straightforward way, which
// gives the reference result; otherwise the job may write the output from the source's bytes. The
// job is built here rather than through RunFixture::run, because the mode and the clock have to be
// set on it before it runs.
Outcome anonymize(const fs::path& input, const fs::path& output, bool plain) {
    RunFixture run(input.string(), output.string());
    // Input and output are paths of files here, not of folders.
    run.parameters.singleFile = 1;
    Outcome outcome;
    // The job counts into the Outcome through this pointer, so the Outcome is declared before the
    // job and stays in place until the run is over. The pointer is set before the job is built
    // from the parameters.
    run.parameters.writeCounts = &outcome.counts;
    AnonymizationJob job(run.parameters);
    job.setStraightforward(plain);
    // A fixed day, 16 December 2026, so that nothing taken from the clock can differ between two
    // runs whose bytes are compared, even when midnight falls between them.
    job.setClock([] { return std::chrono::sys_days(std::chrono::year{2026} / 12 / 16); });
    job.run();
    for (const auto& [message, report] : run.progress.reports()) {
        std::string text = report.text;
        // The runs compared write to different names, such as copied.dcm and plain.dcm, so a
        // report that names its output would differ for that alone. The first mention of the path
        // in a text is replaced: "... '/tmp/1/copied.dcm'" and "... '/tmp/1/plain.dcm'" both
        // become "... 'OUTPUT'".
        if (const auto at = text.find(output.string()); at != std::string::npos)
            text.replace(at, output.string().size(), "OUTPUT");
        // The code goes in front of the text, so two reports of the same wording but of another
        // kind still count as different. Order counts as well, since the lists are compared
        // element by element.
        outcome.reports.push_back(std::to_string(report.code) + " " + text);
    }
    // A file that fails leaves no output to read; bytes then keeps its empty string.
    if (fs::exists(output)) outcome.bytes = readBytes(output);
    return outcome;
}

// The elements of a data set by tag (group << 16 | element), written in order.
using Elements = std::map<std::uint32_t, std::string>;

// Joins the elements in ascending order of their keys, which is how std::map iterates and the
// order a DICOM data set needs. The key alone decides the place: an element's bytes carry their
// own tag, so key and bytes must name the same one. Something meant to be out of order has to go
// inside one element's bytes, as the item with 0015,0020 before 0010,0010 does.
std::string inOrder(const Elements& elements) {
    std::string bytes;
    for (const auto& [tag, element] : elements) bytes += element;
    return bytes;
}

// What every file holds: its instance, and a patient for the rules.
Elements patient(bool explicitVR) {
    // Implicit VR elements carry no VR in the file, so the name is left empty for them and one
    // table serves both encodings.
    auto v = [&](const char* name) { return explicitVR ? std::string(name) : std::string(); };
    // The values are given in even lengths, as DICOM wants them: "Doe^John" has 8 characters, and
    // "12345 " is padded to 6 by its space. The cases about odd lengths and extra padding thus
    // start from a data set without either.
    return {
        {0x00080016, raw::element(0x0008, 0x0016, v("UI"), raw::uid("1.2.840.10008.5.1.4.1.1.7"))},
        {0x00080018, raw::element(0x0008, 0x0018, v("UI"), raw::uid("1.2.3.4.5"))},
        {0x00080020, raw::element(0x0008, 0x0020, v("DA"), "20240229")},
        {0x00100010, raw::element(0x0010, 0x0010, v("PN"), "Doe^John")},
        {0x00100020, raw::element(0x0010, 0x0020, v("LO"), "12345 ")},
        {0x00100030, raw::element(0x0010, 0x0030, v("DA"), "19700101")},
        {0x0020000D, raw::element(0x0020, 0x000D, v("UI"), raw::uid("1.2.3.4"))},
    };
}

// Adds elements to a data set or replaces those it has. The map is taken by value, so the caller's
// own is not changed.
Elements with(Elements elements, const Elements& more) {
    // Assigning through the index replaces an element of the same tag, where insert would keep the
    // old one. The cases that store 0008,0018 as UN or TM rely on this: the patient's own UI
    // element must not remain.
    for (const auto& [tag, bytes] : more) elements[tag] = bytes;
    return elements;
}

// A sequence 0008,1140 with one item that refers to another image. `defined` chooses the form of
// both the sequence and its item: a length in the header, or an undefined length closed by a
// delimiter. `delimiterLength` is passed to the item only; the standard asks for 0 there, and one
// case gives 4.
std::string referencedImages(bool explicitVR, bool defined, std::uint32_t delimiterLength = 0) {
    const std::string ui = explicitVR ? "UI" : "";
    const std::string content =
        raw::element(0x0008, 0x1150, ui, raw::uid("1.2.840.10008.5.1.4.1.1.7")) +
        raw::element(0x0008, 0x1155, ui, raw::uid("1.2.3.4.6"));
    return raw::sequence(0x0008, 0x1140, explicitVR, raw::item(content, defined, delimiterLength),
                         defined);
}

// Content of an item that holds an instance's own SOP UIDs.
std::string sopUids(const char* sopClass, const char* sopInstance) {
    // The VR is written out as UI, so this content fits only files of explicit VR. The tags are
    // those that hold the data set's own SOP UIDs at the top level, which is what lets a nested
    // pair be mistaken for them.
    return raw::element(0x0008, 0x0016, "UI", raw::uid(sopClass)) +
           raw::element(0x0008, 0x0018, "UI", raw::uid(sopInstance));
}

// The counterpart of with(): takes elements out of a copy. A tag that is not there is passed over,
// as erase does nothing for it.
Elements without(Elements elements, std::initializer_list<std::uint32_t> tags) {
    for (const std::uint32_t tag : tags) elements.erase(tag);
    return elements;
}

// The 8 bytes that end an item of undefined length: the tag FFFE,E00D and a length of zero. Cases
// put them inside items of defined length too, where the length alone already says where the item
// ends.
const std::string itemEndBytes = raw::tag(0xFFFE, 0xE00D) + raw::le32(0);
// The same for a sequence, with the tag FFFE,E0DD.
const std::string sequenceEndBytes = raw::tag(0xFFFE, 0xE0DD) + raw::le32(0);

}  // namespace

// Each case is one stored form, mostly the patient's data set with an element or two changed. It
// is run once with copying allowed and once the plain way, and the two must agree in reports and
// bytes. The counters then show which way the first run went, since equal bytes alone would also
// come from a job that never copies.
TEST(DirectCopyTest, SameReportsAndBytesAsDcmtkForEveryStoredForm) {
    // 300 * 1024 = 307,200 bytes in a single value, far larger than any other here. The last case
    // puts an element after it, so that the bytes following a large value are compared as well.
    const std::string largePixels(300 * 1024, '\x5A');
    struct Case {
        const char* name;
        // The whole input file as it is put on disk, built byte by byte because DCMTK's own writer
        // would tidy away many of these forms.
        std::string file;
        // False also for a file that is written but has to be encoded anew, such as one with a
        // group length in its data set.
        bool copied;          // written from the source's bytes
        // Only the two cases whose item delimiter does not fit the item's defined length set this
        // to false. In one the delimiter claims 6 more bytes though the item ends with it; in the
        // other it comes first and an element follows. For these `copied` is not looked at.
        bool written = true;  // DCMTK reads the file, and an output is written
    } cases[] = {
        {"as DCMTK writes", raw::file(ExplicitLittle, inOrder(patient(true))), true},
        {"texts padded twice",
         raw::file(
             ExplicitLittle,
             inOrder(with(patient(true),
                          {{0x00080008, raw::element(0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY  ")},
                           {0x00081030, raw::element(0x0008, 0x1030, "LO", "Head  ")},
                           {0x00180015, raw::element(0x0018, 0x0015, "CS", "  ")}}))),
         true},
        {"UIDs with white space and NULs",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x0020000E, raw::element(0x0020, 0x000E, "UI", "1.2. 3")},
                                 {0x00200052,
                                  raw::element(0x0020, 0x0052, "UI", std::string("1.2.34\0\0", 8))},
                                 {0x00081150, raw::element(0x0008, 0x1150, "UI", "1.2.3 ")}}))),
         true},
        {"text holding a NUL",
         raw::file(
             ExplicitLittle,
             inOrder(with(patient(true), {{0x00081030, raw::element(0x0008, 0x1030, "LO",
                                                                    std::string("AB\0D", 4))}}))),
         true},
        {"odd lengths and partial binary values",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00180015, raw::element(0x0018, 0x0015, "CS", "HEAD ")},
                                 {0x00189087, raw::element(0x0018, 0x9087, "FD", "\1\2\3\4")},
                                 {0x00091010, raw::element(0x0009, 0x1010, "OB", "\1\2\3")}}))),
         true},
        {"sequence and item of defined length",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true), {{0x00081140, referencedImages(true, true)}}))),
         true},
        {"item holding elements out of order and twice",
         raw::file(
             ExplicitLittle,
             inOrder(with(
                 patient(true),
                 {{0x00081140,
                   raw::sequence(0x0008, 0x1140, true,
                                 raw::item(raw::element(0x0015, 0x0020, "DA", "20010203") +
                                               raw::element(0x0010, 0x0010, "PN", "Nested^Name ") +
                                               raw::element(0x0010, 0x0010, "PN", "Twice^Name"),
                                           false),
                                 false)}}))),
         true},
        {"item delimiter with a length",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true), {{0x00081140, referencedImages(true, false, 4)}}))),
         true},
        {"VR name DCMTK does not know",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00091010, raw::tag(0x0009, 0x1010) + "QQ" + raw::le16(0) +
                                                  raw::le32(4) + "abcd"}}))),
         true},
        {"reserved bytes of a header not zero",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00091010, raw::tag(0x0009, 0x1010) + "OB" + raw::le16(1) +
                                                  raw::le32(4) + "abcd"}}))),
         true},
        {"data set trailing padding",
         raw::file(
             ExplicitLittle,
             inOrder(with(patient(true), {{0xFFFCFFFC, raw::element(0xFFFC, 0xFFFC, "OB",
                                                                    std::string(126, '\0'))}}))),
         true},
        {"group length in the data set",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00180000, raw::element(0x0018, 0x0000, "UL", raw::le32(14))},
                                 {0x00180015, raw::element(0x0018, 0x0015, "CS", "HEAD")}}))),
         false},
        {"compressed pixel data named OW",
         raw::file(
             Rle, inOrder(with(patient(true),
                               {{0x7FE00010, raw::header(0x7FE0, 0x0010, "OW", raw::Undefined) +
                                                 raw::item("", true) + raw::item("\1\2\3\4", true) +
                                                 raw::tag(0xFFFE, 0xE0DD) + raw::le32(0)}}))),
         true},
        {"implicit VR, sequence of defined length",
         raw::file(ImplicitLittle,
                   inOrder(with(patient(false), {{0x00081140, referencedImages(false, true)}}))),
         true},
        {"implicit VR, private text padded twice",
         raw::file(
             ImplicitLittle,
             inOrder(with(patient(false),
                          {{0x00290010, raw::element(0x0029, 0x0010, "", "SIEMENS MEDCOM HEADER ")},
                           {0x00291009, raw::element(0x0029, 0x1009, "", "V1  ")}}))),
         false},
        {"16-bit pixel data named OB",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00280100, raw::element(0x0028, 0x0100, "US", raw::le16(16))},
                                 {0x7FE00010,
                                  raw::element(0x7FE0, 0x0010, "OB", std::string(8, '\x22'))}}))),
         true},
        {"8-bit pixel data named OW",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00280100, raw::element(0x0028, 0x0100, "US", raw::le16(8))},
                                 {0x7FE00010,
                                  raw::element(0x7FE0, 0x0010, "OW", std::string(8, '\x22'))}}))),
         true},
        {"item of defined length ending with its own delimiter",
         raw::file(ExplicitLittle,
                   inOrder(with(
                       patient(true),
                       {{0x00081140, raw::sequence(0x0008, 0x1140, true,
                                                   raw::item(raw::element(0x0008, 0x1155, "UI",
                                                                          raw::uid("1.2.3.4.6")) +
                                                                 itemEndBytes,
                                                             true),
                                                   false)}}))),
         true},
        {"item delimiter with a length, past the end of its item of defined length",
         raw::file(
             ExplicitLittle,
             inOrder(with(
                 patient(true),
                 {{0x00081140, raw::sequence(0x0008, 0x1140, true,
                                             raw::item(raw::element(0x0008, 0x1155, "UI",
                                                                    raw::uid("1.2.3.4.6")) +
                                                           raw::tag(0xFFFE, 0xE00D) + raw::le32(6),
                                                       true),
                                             false)}}))),
         false, false},
        {"sequence of defined length ending with its own delimiter",
         raw::file(
             ExplicitLittle,
             inOrder(with(patient(true),
                          {{0x00081140, raw::sequence(0x0008, 0x1140, true,
                                                      raw::item(raw::element(0x0008, 0x1155, "UI",
                                                                             raw::uid("1.2.3.4.6")),
                                                                false) +
                                                          sequenceEndBytes,
                                                      true)}}))),
         true},
        {"both of defined length, each ending with its own delimiter",
         raw::file(ExplicitLittle,
                   inOrder(with(
                       patient(true),
                       {{0x00081140, raw::sequence(0x0008, 0x1140, true,
                                                   raw::item(raw::element(0x0008, 0x1155, "UI",
                                                                          raw::uid("1.2.3.4.6")) +
                                                                 itemEndBytes,
                                                             true) +
                                                       sequenceEndBytes,
                                                   true)}}))),
         true},
        {"item of defined length that a delimiter ends early",
         raw::file(ExplicitLittle,
                   inOrder(with(
                       patient(true),
                       {{0x00081140,
                         raw::sequence(0x0008, 0x1140, true,
                                       raw::item(itemEndBytes + raw::element(0x0008, 0x1155, "UI",
                                                                             raw::uid("1.2.3.4.6")),
                                                 true),
                                       false)}}))),
         false, false},
        {"SOP UIDs only inside a sequence",
         raw::file(
             ExplicitLittle,
             inOrder(with(
                 without(patient(true), {0x00080016, 0x00080018}),
                 {{0x00081140,
                   raw::sequence(0x0008, 0x1140, true,
                                 raw::item(sopUids("1.2.840.10008.5.1.4.1.1.4", "1.2.3.99"), false),
                                 false)}}))),
         false},
        {"a sequence before the SOP UIDs holding others",
         raw::file(
             ExplicitLittle,
             inOrder(with(
                 patient(true),
                 {{0x00080006,
                   raw::sequence(0x0008, 0x0006, true,
                                 raw::item(sopUids("1.2.840.10008.5.1.4.1.1.4", "1.2.3.99"), false),
                                 false)}}))),
         false},
        {"a sequence after the SOP UIDs holding others",
         raw::file(
             ExplicitLittle,
             inOrder(with(
                 patient(true),
                 {{0x00081140,
                   raw::sequence(0x0008, 0x1140, true,
                                 raw::item(sopUids("1.2.840.10008.5.1.4.1.1.4", "1.2.3.99"), true),
                                 true)}}))),
         true},
        {"no SOP Instance UID anywhere",
         raw::file(ExplicitLittle, inOrder(without(patient(true), {0x00080018}))), true},
        {"SOP Instance UID stored as UN",
         raw::file(ExplicitLittle,
                   inOrder(with(
                       patient(true),
                       {{0x00080018, raw::element(0x0008, 0x0018, "UN", raw::uid("1.2.3.4.5"))}}))),
         true},
        {"SOP Instance UID under a VR name DCMTK does not know",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00080018, raw::tag(0x0008, 0x0018) + "\xAB\xB5" +
                                                  raw::le16(10) + raw::uid("1.2.3.4.5")}}))),
         true},
        {"SOP Instance UID stored as TM",
         raw::file(ExplicitLittle,
                   inOrder(with(
                       patient(true),
                       {{0x00080018, raw::element(0x0008, 0x0018, "TM", raw::uid("1.2.3.4.5"))}}))),
         true},
        {"empty SOP Instance UID",
         raw::file(
             ExplicitLittle,
             inOrder(with(patient(true), {{0x00080018, raw::element(0x0008, 0x0018, "UI", "")}}))),
         true},
        {"large pixel data with an element after it",
         raw::file(ExplicitLittle,
                   inOrder(with(patient(true),
                                {{0x00280100, raw::element(0x0028, 0x0100, "US", raw::le16(8))},
                                 {0x7FE00010, raw::element(0x7FE0, 0x0010, "OB", largePixels)},
                                 {0xFFFAFFFA, raw::sequence(0xFFFA, 0xFFFA, true, "", false)}}))),
         true},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a numbered folder, "1" for the first, so no run meets an output of
        // another case.
        const fs::path folder = dir / std::to_string(++n);
        fs::create_directory(folder);
        writeBytes(folder / "in.dcm", c.file);
        // Both runs read the same input but write under names of their own, so that the second
        // does not find the first one's output in its place.
        const Outcome copied = anonymize(folder / "in.dcm", folder / "copied.dcm", false);
        const Outcome plain = anonymize(folder / "in.dcm", folder / "plain.dcm", true);
        // Compared before the check for an output, so a file that fails must fail with the same
        // reports both ways.
        EXPECT_EQ(copied.reports, plain.reports);
        if (!c.written) {
            EXPECT_TRUE(plain.bytes.empty());
            EXPECT_TRUE(copied.bytes.empty());
            continue;
        }
        // Without this, two missing outputs would pass as equal bytes. Being an ASSERT, it ends
        // the whole test, and the cases after this one are not run.
        ASSERT_FALSE(plain.bytes.empty());
        // Compared inside EXPECT_TRUE, so a difference does not print both files, which may hold
        // over 300,000 bytes each.
        EXPECT_TRUE(copied.bytes == plain.bytes);
        // Together these two pin both counters: a copied file must give direct 1 and encoded 0,
        // any other written file direct 0 and encoded 1. A form that quietly stops being copied
        // fails here although its bytes are still right.
        EXPECT_EQ(copied.counts.direct, c.copied ? 1 : 0);
        EXPECT_EQ(copied.counts.direct + copied.counts.encoded, 1);
        // Every output is one DCMTK reads back whole, and the same in every run.
        DcmFileFormat back;
        EXPECT_TRUE(back.loadFile((folder / "copied.dcm").c_str()).good());
        // A third run, under yet another name, with copying allowed again: anything random, or
        // taken from the output's name, would show as a difference from the first.
        EXPECT_TRUE(anonymize(folder / "in.dcm", folder / "again.dcm", false).bytes ==
                    copied.bytes);
    }
}
