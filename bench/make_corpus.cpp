// Writes reproducible folder trees of DICOM files for the demonstration run,
// the benchmark and the equivalence test. The same kind, count and seed
// always give the same files, byte for byte.
//
//   obscurion-corpus KIND DIR [COUNT] [--seed N] [--frame-mb N]
//
// KIND: sample  a few files of three patients in nested folders, one text file
//       mixed   nested folders, five transfer syntaxes (one compressed), odd and
//               damaged files (default 300)
//       ct      CT slices of 512x512 16-bit pixels in 4 folders (default 2000), with
//               request sequences and a private block
//       small   small files of about 2.5 KB in 4 folders, with the same sequences and
//               private block (default 20000)
//       big     multi-frame files of about 250 MB (default 4)
//       items   one file, items.dcm, whose Referenced Image Sequence holds COUNT
//               items of one UID each (default 100000)
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds DICOM objects in memory with DCMTK and writes them as a folder tree whose shape depends
// on the requested kind. The main function reads the arguments, creates one Generator and hands it
// to one maker function, which fills a data set step by step and passes it to save. The makers
// share the Generator's random engine and UID counter, so the order of calls decides the content:
// one extra draw changes whatever is drawn after it. Within one file, describe has to run before
// request, which reads back the accession number.
const char* const familyNames[] = {"Miller", "Schmidt", "Rossi",  "Dubois", "Nowak",  "Silva",
                                   "Jensen", "Tanaka",  "Okafor", "Novak",  "Garcia", "Smith"};
const char* const givenNames[] = {"Anna",  "Ben",  "Clara", "David", "Eva",   "Farid",
                                  "Greta", "Hugo", "Ines",  "Jonas", "Kemal", "Lea"};

// One made-up identity. The makers keep these and pass the same one to describe for several files,
// so that a patient's ID, name and birth date agree across them. The name has DICOM's form
// Family^Given and the date is YYYYMMDD.
struct Patient {
    std::string id;
    std::string name;
    std::string birthDate;
};

// Source of everything that varies in the corpus. Its methods advance shared state, so calls
// cannot be added, dropped or reordered without changing the files that follow.
class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed), seed_(seed) {}

    // The distribution includes both ends, hence count - 1: pick(4) gives 0 to 3. A count below 1
    // would leave an empty range, which the distribution does not allow.
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // The ID follows from the number alone and takes no random draw: number 1 gives 1000 + 7, so
    // PAT01007. Different numbers therefore give different IDs, while names may repeat.
    Patient patient(int number) {
        char id[32];
        std::snprintf(id, sizeof id, "PAT%05d", 1000 + number * 7);
        char date[48];
        // Days stop at 28 so that each one exists in February too. Birth years run from 1930 to
        // 2009, which puts them before the years that date() gives.
        std::snprintf(date, sizeof date, "%04d%02d%02d", 1930 + pick(80), 1 + pick(12),
                      1 + pick(28));
        return {id, std::string(familyNames[pick(12)]) + "^" + givenNames[pick(12)], date};
    }

    // The seed is part of the UID, so trees made with different seeds share none: with seed 7433
    // the first one ends in .7433.1. With a 32-bit seed and a 64-bit counter the text has at most
    // 58 characters, within DICOM's limit of 64.
    std::string uid() {
        return "1.2.826.0.1.3680043.9.7433." + std::to_string(seed_) + "." +
               std::to_string(++uids_);
    }

    std::string date() {
        char text[48];
        // Years run from 2010 to 2024, later than the birth years, and the day again stays within
        // 28.
        std::snprintf(text, sizeof text, "%04d%02d%02d", 2010 + pick(15), 1 + pick(12),
                      1 + pick(28));
        return text;
    }

    // Fills the identifying and descriptive attributes of one image.
    void describe(DcmItem& d, const Patient& p, const std::string& studyUid,
                  const std::string& seriesUid, int instance, bool full) {
        d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        // Each call takes a new instance UID, while the caller chooses the study and series UIDs
        // and so decides which files belong together.
        d.putAndInsertString(DCM_SOPInstanceUID, uid().c_str());
        d.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
        d.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
        d.putAndInsertString(DCM_PatientID, p.id.c_str());
        d.putAndInsertString(DCM_PatientName, p.name.c_str());
        d.putAndInsertString(DCM_PatientBirthDate, p.birthDate.c_str());
        d.putAndInsertString(DCM_PatientSex, pick(2) ? "F" : "M");
        d.putAndInsertString(DCM_Modality, "CT");
        // Each date is drawn separately, as are the sex and the accession number, so files of one
        // patient or study can differ in them.
        d.putAndInsertString(DCM_StudyDate, date().c_str());
        d.putAndInsertString(DCM_SeriesDate, date().c_str());
        d.putAndInsertString(DCM_ContentDate, date().c_str());
        d.putAndInsertString(DCM_AcquisitionDate, date().c_str());
        d.putAndInsertString(DCM_StudyTime, "101530");
        d.putAndInsertString(DCM_AccessionNumber,
                             ("ACC" + std::to_string(10000 + pick(90000))).c_str());
        d.putAndInsertString(DCM_ReferringPhysicianName, "Referrer^Robert");
        d.putAndInsertString(DCM_InstitutionName, "St. Example Hospital");
        d.putAndInsertString(DCM_SeriesDescription, "Thorax 1.0 B31f");
        d.putAndInsertString(DCM_StudyDescription, "CT Thorax");
        d.putAndInsertString(DCM_InstanceNumber, std::to_string(instance).c_str());
        // The short form ends here. The full form draws one more date below, so the value of this
        // flag also shifts the random values of later files.
        if (!full) return;
        d.putAndInsertString(DCM_PatientBirthName, "Birth^Name");
        d.putAndInsertString(DCM_PatientMotherBirthName, "Mother^Name");
        d.putAndInsertString(DCM_PatientTelephoneNumbers, "+49 30 1234567");
        d.putAndInsertString(DCM_PatientComments, "Allergic to contrast agent");
        d.putAndInsertString(DCM_ReferringPhysicianAddress, "Example Road 1, Example Town");
        d.putAndInsertString(DCM_ReferringPhysicianTelephoneNumbers, "+49 30 7654321");
        d.putAndInsertString(DCM_InstitutionalDepartmentName, "Radiology");
        d.putAndInsertString(DCM_InstitutionAddress, "Hospital Street 5, Example Town");
        d.putAndInsertString(DCM_ReviewDate, date().c_str());
        DcmItem* item = nullptr;
        // The index -2 tells DCMTK to append a new item, creating the sequence if needed. The item
        // repeats the patient's name one level down, where code that looks only at the top level
        // would miss it.
        if (d.findOrCreateSequenceItem(DCM_ReferencedPatientSequence, item, -2).good() && item) {
            item->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
            item->putAndInsertString(DCM_PatientName, p.name.c_str());
        }
    }

    // What an image from a scanner fed by a worklist also carries: the
    // request it was made for (with its protocol code one level deeper), the
    // study it belongs to, the procedure code, and a vendor's private block.
    void request(DcmItem& d, const Patient& p, const std::string& studyUid) {
        // One six-digit number ties the request together: 123456 becomes RP123456, SPS123456 and
        // P123456, and the private block repeats the RP form.
        const std::string number = std::to_string(100000 + pick(900000));
        DcmItem* item = nullptr;
        if (d.findOrCreateSequenceItem(DCM_RequestAttributesSequence, item, -2).good() && item) {
            item->putAndInsertString(DCM_RequestedProcedureID, ("RP" + number).c_str());
            item->putAndInsertString(DCM_ScheduledProcedureStepID, ("SPS" + number).c_str());
            // Copies the number that describe put on the top level, so that both levels agree.
            // Without an earlier describe the string stays empty.
            OFString accession;
            d.findAndGetOFString(DCM_AccessionNumber, accession);
            item->putAndInsertString(DCM_AccessionNumber, accession.c_str());
            item->putAndInsertString(DCM_RequestedProcedureDescription, "CT Thorax with contrast");
            item->putAndInsertString(DCM_ScheduledProcedureStepDescription, "CT Thorax 1 mm");
            DcmItem* code = nullptr;
            if (item->findOrCreateSequenceItem(DCM_ScheduledProtocolCodeSequence, code, -2)
                    .good() &&
                code) {
                code->putAndInsertString(DCM_CodeValue, "CTTHXC");
                code->putAndInsertString(DCM_CodingSchemeDesignator, "99EXAMPLE");
                code->putAndInsertString(DCM_CodeMeaning, "CT Thorax, St. Example Hospital");
            }
        }
        if (d.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2).good() && item) {
            item->putAndInsertString(DCM_ReferencedSOPClassUID, "1.2.840.10008.3.1.2.3.1");
            item->putAndInsertString(DCM_ReferencedSOPInstanceUID, studyUid.c_str());
        }
        if (d.findOrCreateSequenceItem(DCM_ProcedureCodeSequence, item, -2).good() && item) {
            item->putAndInsertString(DCM_CodeValue, ("P" + number).c_str());
            item->putAndInsertString(DCM_CodingSchemeDesignator, "99EXAMPLE");
            item->putAndInsertString(DCM_CodeMeaning, "CT chest with contrast");
        }
        // The vendor's block: its creator reserves elements (0009,10xx).
        d.putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "OBSCURION BENCH");
        // The patient's name appears here outside the standard attributes. The tags carry their VR
        // because the standard dictionary has no entry for a private element of this creator.
        d.putAndInsertString(DcmTag(0x0009, 0x1001, EVR_LO), p.name.c_str());
        d.putAndInsertString(DcmTag(0x0009, 0x1002, EVR_SH), ("RP" + number).c_str());
        d.putAndInsertString(DcmTag(0x0009, 0x1003, EVR_DS), "1.25");
        d.putAndInsertUint32(DcmTag(0x0009, 0x1004, EVR_UL), static_cast<Uint32>(pick(100000)));
    }

    // The data must hold rows * columns * bits / 8 * frames bytes, which is not checked here. Only
    // 16 selects the 16-bit layout with 12 bits stored and high bit 11; other values of bits are
    // described as 8 stored bits with high bit 7.
    void pixels(DcmItem& d, unsigned rows, unsigned columns, unsigned bits, unsigned frames,
                const std::vector<Uint8>& data) {
        d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(rows));
        d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(columns));
        d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        d.putAndInsertUint16(DCM_BitsAllocated, static_cast<Uint16>(bits));
        d.putAndInsertUint16(DCM_BitsStored, static_cast<Uint16>(bits == 16 ? 12 : 8));
        d.putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(bits == 16 ? 11 : 7));
        d.putAndInsertUint16(DCM_PixelRepresentation, 0);
        // A single frame is written without the attribute, as an ordinary CT slice has it.
        if (frames > 1) d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
        if (bits == 16) {
            // DCMTK counts 16-bit words here, not bytes, hence the division by 2: a 64x64 image
            // has 8192 bytes and passes 4096.
            d.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(data.data()),
                                      static_cast<unsigned long>(data.size() / 2));
        } else {
            d.putAndInsertUint8Array(DCM_PixelData, data.data(),
                                     static_cast<unsigned long>(data.size()));
        }
    }

    // Pixel data as a compressed file holds it: an empty offset table and one
    // fragment (its bytes are not a real image; nothing here decodes them).
    void encapsulatedPixels(DcmItem& d, unsigned side, const std::vector<Uint8>& fragment) {
        d.putAndInsertUint16(DCM_Rows, static_cast<Uint16>(side));
        d.putAndInsertUint16(DCM_Columns, static_cast<Uint16>(side));
        d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        d.putAndInsertUint16(DCM_BitsAllocated, 8);
        d.putAndInsertUint16(DCM_BitsStored, 8);
        d.putAndInsertUint16(DCM_HighBit, 7);
        d.putAndInsertUint16(DCM_PixelRepresentation, 0);
        auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
        // The first item of an encapsulated sequence is the offset table, so this empty one must
        // go in before the fragment.
        sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
        auto* item = new DcmPixelItem(DCM_PixelItemTag);
        std::vector<Uint8> even = fragment;
        // DICOM values have even length, so an odd fragment gets one zero byte: for side 16 the
        // mixed kind asks for 256 / 3 + 5000 = 5085 bytes, and 5086 are stored.
        if (even.size() % 2) even.push_back(0);
        item->putUint8Array(even.data(), static_cast<unsigned long>(even.size()));
        sequence->insert(item);
        auto* pixelData = new DcmPixelData(DCM_PixelData);
        // The pixel data takes ownership of the sequence, and the insert below passes the pixel
        // data on to the data set, so nothing is deleted here. The file then has to be saved with
        // this same transfer syntax, because no codec is registered to convert it.
        pixelData->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, sequence);
        d.insert(pixelData, OFTrue);
    }

    // Takes a single draw from the engine as the start of a cheap linear congruential generator,
    // so a block of 250 MB moves the shared random sequence no further than one of 256 bytes.
    std::vector<Uint8> noise(std::size_t bytes) {
        std::vector<Uint8> data(bytes);
        std::uint32_t state = random_();
        for (auto& b : data) {
            state = state * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat quickly; the
            // lowest one merely alternates between 0 and 1.
            b = static_cast<Uint8>(state >> 24);
        }
        return data;
    }

  private:
    std::mt19937 random_;
    unsigned seed_;
    // Raised before use, so numbering starts at 1 and no UID comes twice from one Generator.
    unsigned long uids_ = 0;
};

// Writes a whole file with meta header, explicit sequence lengths and recalculated group lengths.
// A failure is printed and returned; whether it ends the run is up to the caller.
bool save(DcmFileFormat& file, const fs::path& path, E_TransferSyntax syntax) {
    const OFCondition result = file.saveFile(path.c_str(), syntax, EET_ExplicitLength, EGL_recalcGL,
                                             EPD_noChange, 0, 0, EWM_fileformat);
    if (result.bad()) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), result.text());
    return result.good();
}

void writeText(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement. Binary mode keeps
    // the line breaks as given.
    std::ofstream(path, std::ios::binary) << text;
}

// Makes the file meta header name another instance than the data set, as a
// damaged or hand-edited file might: the first copy of the UID in the file is
// the header's.
void disagreeingMetaHeader(const fs::path& path, const std::string& instanceUid) {
    std::string bytes;
    {
        // The inner block closes the input before the same path is opened again for truncation.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A plain byte search works even for a deflated file, since the meta header in front of the
    // data set is never compressed.
    const auto at = bytes.find(instanceUid);
    // An empty UID would be found at position 0, and the index below would then point before the
    // start of the buffer.
    if (at == std::string::npos || instanceUid.empty()) return;
    char& last = bytes[at + instanceUid.size() - 1];
    // One digit is swapped for another, so the lengths in the header stay true: a UID ending in 12
    // now ends in 11, and one ending in 11 ends in 12.
    last = last == '1' ? '2' : '1';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int makeSample(Generator& g, const fs::path& dir) {
    const Patient patients[] = {g.patient(1), g.patient(2), g.patient(3)};
    const E_TransferSyntax syntaxes[] = {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit,
                                         EXS_BigEndianExplicit, EXS_DeflatedLittleEndianExplicit};
    int written = 0;
    for (int p = 0; p < 3; ++p) {
        const fs::path folder = dir / ("patient" + std::to_string(p + 1)) / "study1";
        fs::create_directories(folder);
        const std::string study = g.uid();
        const std::string series = g.uid();
        for (int i = 1; i <= 3; ++i) {
            DcmFileFormat file;
            // Each patient's first image gets the full set of attributes, the other two the short
            // one.
            g.describe(*file.getDataset(), patients[p], study, series, i, i == 1);
            g.pixels(*file.getDataset(), 64, 64, 16, 1, g.noise(64 * 64 * 2));
            written +=
                save(file, folder / ("IM" + std::to_string(p + 1) + std::to_string(i) + ".dcm"),
                     syntaxes[(p + i) % 4]);
        }
    }
    writeText(dir / "notes.txt", "This file is not DICOM; the run reports it as failed.\n");
    // save returns a bool that adds 0 or 1, so the result is 0 only when all 3 * 3 images were
    // written. The text file is not counted.
    return written == 9 ? 0 : 1;
}

int makeMixed(Generator& g, const fs::path& dir, int count) {
    const E_TransferSyntax syntaxes[] = {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit,
                                         EXS_BigEndianExplicit, EXS_DeflatedLittleEndianExplicit};
    std::vector<Patient> patients;
    // About twelve files share a patient: 300 files draw from 25. Small counts still get two.
    for (int i = 0; i < std::max(2, count / 12); ++i) patients.push_back(g.patient(i));
    for (int i = 0; i < count; ++i) {
        // As 3, 5 and 2 have no common factor, the files spread over 30 folders; file 7 lands in
        // site1/day2/ct.
        const fs::path folder = dir / ("site" + std::to_string(i % 3)) /
                                ("day" + std::to_string(i % 5)) / (i % 2 ? "ct" : "mr");
        fs::create_directories(folder);
        // Names repeat across folders: files 0 and 68 are both IMG0, in site0/day0/mr and
        // site2/day3/mr. The same full path recurs only 1020 files later, where the newer file
        // replaces the older.
        const std::string name = i % 17 == 0 ? "IMG" + std::to_string(i % 4)  // names that repeat
                                             : "file" + std::to_string(i) + (i % 3 ? ".dcm" : "");
        // Files 5, 28, 51 and so on are plain text. They leave the loop before the Generator is
        // used and so take no random draw.
        if (i % 23 == 5) {
            writeText(folder / (name + ".txt"), "report " + std::to_string(i) + "\n");
            continue;
        }
        DcmFileFormat file;
        DcmDataset& d = *file.getDataset();
        const Patient& patient =
            patients[static_cast<std::size_t>(g.pick(static_cast<int>(patients.size())))];
        g.describe(d, patient, g.uid(), g.uid(), i, g.chance(0.5));
        // Only the top level loses the ID and name. If the full form was chosen, the item in the
        // Referenced Patient Sequence still holds the name.
        if (i % 19 == 3) {  // no patient identification on the top level
            d.findAndDeleteElement(DCM_PatientID);
            d.findAndDeleteElement(DCM_PatientName);
        }
        // Comes after the removal on purpose of order: a file matching both rules, such as 459 in
        // a larger run, ends with a blank ID and no name.
        if (i % 13 == 4) d.putAndInsertString(DCM_PatientID, "   ");  // a blank ID
        const unsigned side = 16u << g.pick(4);                       // 16 to 128
        // Drawn before the branch even though compressed files ignore it, so taking that branch
        // does not shift the random values of later files.
        const unsigned bits = g.chance(0.5) ? 16 : 8;
        E_TransferSyntax syntax = syntaxes[i % 4];
        if (i % 11 == 6) {  // compressed pixel data, kept as it is
            g.encapsulatedPixels(d, side, g.noise(side * side / 3 + 5000));
            // Replaces the syntax chosen above, since encapsulated pixel data cannot be saved
            // under an uncompressed one without a codec.
            syntax = EXS_JPEGProcess1;
        } else {
            g.pixels(d, side, side, bits, 1, g.noise(side * side * bits / 8));
        }
        OFString instanceUid;
        d.findAndGetOFString(DCM_SOPInstanceUID, instanceUid);
        // The result is not used: a failed write is printed by save and does not change the return
        // value.
        save(file, folder / name, syntax);
        if (i % 31 == 9) disagreeingMetaHeader(folder / name, instanceUid.c_str());
        if (i % 29 == 7) {  // cut short inside its pixel data
            fs::resize_file(folder / name, fs::file_size(folder / name) * 7 / 10);
        }
    }
    return 0;
}

// With `request`, each file also carries the request sequences and the
// private block (ct and small; big stays as it was).
int makeSeries(Generator& g, const fs::path& dir, int count, unsigned side, unsigned bits,
               unsigned frames, E_TransferSyntax syntax, bool request) {
    // One block of noise serves all files, so large runs pay for it once and their pixel bytes are
    // identical. The size is widened before multiplying so that high frame counts do not overflow
    // 32 bits.
    const std::vector<Uint8> data = g.noise(std::size_t(side) * side * bits / 8 * frames);
    std::vector<Patient> patients;
    for (int i = 0; i < 8; ++i) patients.push_back(g.patient(i));
    const std::string study = g.uid();
    for (int i = 0; i < count; ++i) {
        // Up to four files go straight into the target folder, larger runs into series0 to
        // series3. The folder names do not follow the Series Instance UID, which is new for each
        // file.
        const fs::path folder = count > 4 ? dir / ("series" + std::to_string(i % 4)) : dir;
        fs::create_directories(folder);
        DcmFileFormat file;
        // The operators apply from left to right, so files 0 to 7 get patients 0, 0, 1, 1, 2, 2,
        // 3, 3 and file 8 starts again at 0.
        const Patient& patient = patients[static_cast<std::size_t>(i) % patients.size() / 2];
        g.describe(*file.getDataset(), patient, study, g.uid(), i + 1, i % 2 == 0);
        if (request) g.request(*file.getDataset(), patient, study);
        g.pixels(*file.getDataset(), side, side, bits, frames, data);
        char name[32];
        std::snprintf(name, sizeof name, "IM%06d.dcm", i);
        // The first failed write ends the run, so a full disk does not produce thousands of
        // messages.
        if (!save(file, folder / name, syntax)) return 1;
    }
    return 0;
}

// One small image whose one sequence holds `count` items, each with a UID
// of its own that the basic profile replaces.
int makeItems(Generator& g, const fs::path& dir, int count) {
    DcmFileFormat file;
    DcmDataset& d = *file.getDataset();
    g.describe(d, g.patient(1), g.uid(), g.uid(), 1, false);
    g.pixels(d, 16, 16, 8, 1, g.noise(16 * 16));
    // The sequence is filled while detached. Each append gives it ownership of the item, and the
    // final insert gives the data set ownership of the sequence. A count of 0 leaves an empty
    // sequence.
    auto* sequence = new DcmSequenceOfItems(DCM_ReferencedImageSequence);
    for (int i = 0; i < count; ++i) {
        auto* item = new DcmItem;
        item->putAndInsertString(DCM_ReferencedSOPInstanceUID, g.uid().c_str());
        sequence->append(item);
    }
    d.insert(sequence, OFTrue);
    // Relies on the target folder existing already; main creates it before any maker runs.
    return save(file, dir / "items.dcm", EXS_LittleEndianExplicit) ? 0 : 1;
}

}  // namespace

// Returns 0 on success, 1 when a maker reports a failed write and 2 for missing arguments or an
// unknown kind.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: obscurion-corpus sample|mixed|ct|small|big|items DIR [COUNT] [--seed N] "
            "[--frame-mb N]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const fs::path dir = argv[2];
    // A negative value means no count was given, and each kind then applies its own default. A
    // count of 0 is kept as it is.
    int count = -1;
    unsigned seed = 7433;
    unsigned bigMegabytes = 250;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option takes the argument after it, which the increment skips. Anything else is read
        // as the count, and the last one wins.
        if (arg == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (arg == "--frame-mb" && i + 1 < argc)
            bigMegabytes = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            count = std::atoi(arg.c_str());
    }
    fs::create_directories(dir);
    Generator g(seed);
    if (kind == "sample") return makeSample(g, dir);
    if (kind == "mixed") return makeMixed(g, dir, count < 0 ? 300 : count);
    if (kind == "ct")
        return makeSeries(g, dir, count < 0 ? 2000 : count, 512, 16, 1, EXS_LittleEndianExplicit,
                          true);
    if (kind == "small")
        return makeSeries(g, dir, count < 0 ? 20000 : count, 32, 8, 1, EXS_LittleEndianExplicit,
                          true);
    // The frame count is rounded down: 250 gives 250000000 / 262144 = 953 frames, and a size of 0
    // still gives one. The product is formed in 32 bits, which holds sizes up to 4294.
    if (kind == "big") {
        // 512x512 8-bit frames; 250 MB is 1000 frames.
        const unsigned frames = std::max(1u, bigMegabytes * 1000u * 1000u / (512u * 512u));
        return makeSeries(g, dir, count < 0 ? 4 : count, 512, 8, frames, EXS_LittleEndianExplicit,
                          false);
    }
    if (kind == "items") return makeItems(g, dir, count < 0 ? 100000 : count);
    std::fprintf(stderr, "unknown kind: %s\n", kind.c_str());
    return 2;
}
