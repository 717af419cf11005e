// Writes the fuzzers' seed inputs into OUTDIR/file, OUTDIR/settings and
// OUTDIR/log: DICOM files made with the tests' helper in every transfer
// syntax the engine writes, with sequences, empty and odd-length values, with
// and without a meta header, files in stored forms DCMTK does not write
// (sequences and items of defined length, texts padded twice, UIDs with
// white space, private elements in implicit VR), plus settings records as the programs save
// them and a few log lines. Generated at each build rather than kept as
// binary files.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RawDicom.h"
#include "Settings.h"
#include "SettingsFile.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using testing_support::DicomContent;
using testing_support::writeBytes;
using testing_support::writeDicom;

namespace {

void writeFileSeeds(const fs::path& folder) {
    const testing_support::Attributes everyGroup = {
        {DCM_PatientID, "PID-1"},           {DCM_PatientName, "Doe^John"},
        {DCM_PatientBirthDate, "19700523"}, {DCM_PatientComments, "likes cats"},
        {DCM_AccessionNumber, "ACC1"},      {DCM_ReferringPhysicianName, "House^Greg"},
        {DCM_InstitutionName, "General"},   {DCM_StudyDate, "20010203"},
        {DCM_SeriesDate, "20010203"},       {DCM_StudyDescription, "odd"}};
    const struct {
        const char* name;
        E_TransferSyntax syntax;
    } syntaxes[] = {
        {"le-implicit", EXS_LittleEndianImplicit},
        {"le-explicit", EXS_LittleEndianExplicit},
        {"be-explicit", EXS_BigEndianExplicit},
        {"deflated", EXS_DeflatedLittleEndianExplicit},
    };
    // Encapsulated syntaxes, without pixel data (which the helper cannot
    // compress).
    const struct {
        const char* name;
        E_TransferSyntax syntax;
    } encapsulated[] = {{"jpeg-baseline", EXS_JPEGProcess1}, {"rle", EXS_RLELossless}};
    for (const auto& syntax : encapsulated) {
        DicomContent content;
        content.attributes = everyGroup;
        content.transferSyntax = syntax.syntax;
        writeDicom(folder / (std::string(syntax.name) + ".dcm"), content);
    }
    for (const auto& syntax : syntaxes) {
        DicomContent content;
        content.attributes = everyGroup;
        content.transferSyntax = syntax.syntax;
        content.sequences = {{DCM_ReferencedStudySequence,
                              {{DCM_StudyDate, "20010203"}, {DCM_PatientName, "Nested^Name"}}}};
        content.pixelBytes = 64;
        writeDicom(folder / (std::string(syntax.name) + ".dcm"), content);
        content.withMetaHeader = false;
        writeDicom(folder / (std::string(syntax.name) + "-bare.dcm"), content);
    }

    // Pixel data above DCMTK's read limit, copied from the source on saving.
    DicomContent large;
    large.attributes = {{DCM_PatientID, "P"}, {DCM_PatientName, "N"}};
    large.pixelBytes = 4100;
    writeDicom(folder / "large-pixels.dcm", large);

    // Empty values, and one-character values padded to even length.
    DicomContent sparse;
    sparse.attributes = {{DCM_PatientID, ""},        {DCM_PatientName, "X"},
                         {DCM_PatientBirthDate, ""}, {DCM_AccessionNumber, "A"},
                         {DCM_InstitutionName, ""},  {DCM_StudyDate, ""}};
    writeDicom(folder / "empty-and-odd.dcm", sparse);

    // Patient data only inside a sequence: fails the patient check.
    DicomContent nested;
    nested.sequences = {{DCM_ReferencedPatientSequence, {{DCM_PatientID, "P"}}}};
    writeDicom(folder / "nested-patient.dcm", nested);

    // Patient data and nothing any rule treats besides it.
    DicomContent minimal;
    minimal.attributes = {{DCM_PatientName, "Only^Name"}};
    writeDicom(folder / "name-only.dcm", minimal);

    // Stored forms that DCMTK would write otherwise, each a reason for the
    // output to be written by DCMTK rather than copied.
    namespace raw = testing_support::raw;
    for (const bool explicitVR : {true, false}) {
        auto v = [&](const char* vr) { return explicitVR ? std::string(vr) : std::string(); };
        const std::string item =
            raw::element(0x0008, 0x1150, v("UI"), raw::uid("1.2.840.10008.5.1.4.1.1.7")) +
            raw::element(0x0008, 0x1155, v("UI"), "1.2.3 ");
        const std::string dataSet =
            raw::element(0x0008, 0x0008, v("CS"), "ORIGINAL\\PRIMARY  ") +
            raw::element(0x0008, 0x0018, v("UI"), raw::uid("1.2.3.4.5")) +
            raw::sequence(0x0008, 0x1140, explicitVR, raw::item(item, true), true) +
            raw::element(0x0010, 0x0010, v("PN"), "Doe^John") +
            raw::element(0x0010, 0x0020, v("LO"), "PID-1 ") +
            raw::element(0x0029, 0x0010, v("LO"), "SIEMENS MEDCOM HEADER ") +
            raw::element(0x0029, 0x1009, v("LO"), "V1  ") +
            raw::element(0x7FE0, 0x0010, v("OW"), std::string(16, '\x11'));
        writeBytes(
            folder / (explicitVR ? "stored-forms-explicit.dcm" : "stored-forms-implicit.dcm"),
            raw::file(explicitVR ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2", dataSet));
    }

    // Structures the copy of a file's own bytes must treat as DCMTK does:
    // sequences and items of defined length that end with their own
    // delimiters, SOP UIDs only inside a sequence, a sequence holding other
    // SOP UIDs before the top level's, and no SOP Instance UID at all.
    {
        const std::string itemEnd = raw::tag(0xFFFE, 0xE00D) + raw::le32(0);
        const std::string sequenceEnd = raw::tag(0xFFFE, 0xE0DD) + raw::le32(0);
        const std::string sopUids =
            raw::element(0x0008, 0x0016, "UI", raw::uid("1.2.840.10008.5.1.4.1.1.4")) +
            raw::element(0x0008, 0x0018, "UI", raw::uid("1.2.3.99"));
        const std::string ownUids =
            raw::element(0x0008, 0x0016, "UI", raw::uid("1.2.840.10008.5.1.4.1.1.7")) +
            raw::element(0x0008, 0x0018, "UI", raw::uid("1.2.3.4.5"));
        const std::string patient = raw::element(0x0010, 0x0010, "PN", "Doe^John") +
                                    raw::element(0x0010, 0x0020, "LO", "PID-1 ");
        const std::string reference = raw::element(0x0008, 0x1155, "UI", raw::uid("1.2.3.4.6"));
        const struct {
            const char* name;
            std::string dataSet;
        } seeds[] = {
            {"delimited-defined-item",
             ownUids +
                 raw::sequence(0x0008, 0x1140, true, raw::item(reference + itemEnd, true), false) +
                 patient},
            {"delimited-defined-sequence",
             ownUids +
                 raw::sequence(0x0008, 0x1140, true, raw::item(reference, false) + sequenceEnd,
                               true) +
                 patient},
            {"delimited-defined-both",
             ownUids +
                 raw::sequence(0x0008, 0x1140, true,
                               raw::item(reference + itemEnd, true) + sequenceEnd, true) +
                 patient},
            {"sop-uids-only-nested",
             raw::sequence(0x0008, 0x1140, true, raw::item(sopUids, true), true) + patient},
            {"sequence-before-sop-uids",
             raw::sequence(0x0008, 0x0006, true, raw::item(sopUids, false), false) + ownUids +
                 patient},
            {"no-instance-uid",
             raw::element(0x0008, 0x0016, "UI", raw::uid("1.2.840.10008.5.1.4.31")) + patient},
        };
        for (const auto& seed : seeds)
            writeBytes(folder / (std::string(seed.name) + ".dcm"),
                       raw::file("1.2.840.10008.1.2.1", seed.dataSet));
    }

    writeBytes(folder / "text.txt", "not a DICOM file\n");
}

void writeSettingsSeeds(const fs::path& folder) {
    Settings defaults;
    saveSettings(defaults, folder / "defaults.dat");

    Settings changed;
    changed.inputPath = "/data/in";
    changed.outputPath = "/data/out";
    changed.overwriteExisting = 1;
    changed.singleFile = 1;
    changed.loggingEnabled = 1;
    changed.verboseLogging = 1;
    changed.newPatientName = "Gr\xC3\xBC\xC3\x9F Gott";
    changed.newPatientId = "9";
    changed.anonymizeComments = 0;
    changed.setAllDatesToCurrent = -1;
    saveSettings(changed, folder / "changed.dat");

    // A string long enough for the 16-bit length prefix.
    Settings longer = changed;
    longer.inputPath = std::string(300, 'a');
    saveSettings(longer, folder / "long-string.dat");

    // The default record without its first item (an empty string), to put
    // hand-made first strings in front of.
    std::string rest;
    {
        Settings tail;
        SettingsArchive archive(rest);
        serialize(tail, archive);
    }
    rest.erase(0, 1);
    // The 32-bit and 64-bit length prefixes (after 0xFF and 0xFFFF, then
    // 0xFFFFFFFF), here with short strings to keep the seeds small.
    writeBytes(folder / "length32.dat", std::string("\xFF\xFF\xFF\x03\0\0\0abc", 10) + rest);
    writeBytes(folder / "length64.dat",
               std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x03\0\0\0\0\0\0\0abc", 18) + rest);
    // A first string stored as UTF-16 (0xFF 0xFFFE, then the count of 16-bit
    // units), the way earlier versions could write it, with a lone surrogate.
    std::string utf16 = "\xFF\xFE\xFF\x03";
    for (const char16_t unit : {u'a', u'\u00E9', u'\xD83D'}) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    writeBytes(folder / "utf16.dat", utf16 + rest);

    // Cut in the middle of the record.
    writeBytes(folder / "cut.dat", rest.substr(0, rest.size() / 2 + 1));
}

void writeLogSeeds(const fs::path& folder) {
    writeBytes(folder / "lines.bin",
               "\x01Start anonymizing of 3 files\x02Anonymizing of a.dcm "
               "ended successfully\x09INF: Start to process the file.");
    writeBytes(folder / "utf8.bin", std::string(1100, 'x') + "\xE2\x82\xAC\xF0\x9F\x98\x80");
    writeBytes(folder / "breaks.bin", std::string("line\nbreak\r\n\0zero", 17));
    writeBytes(folder / "backups.bin", std::string(64, '\xFF') + std::string(64, '\x01'));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    for (const char* name : {"file", "settings", "log"}) {
        fs::remove_all(out / name);
        fs::create_directories(out / name);
    }
    writeFileSeeds(out / "file");
    writeSettingsSeeds(out / "settings");
    writeLogSeeds(out / "log");
    return 0;
}
