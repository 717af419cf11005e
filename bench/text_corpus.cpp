// The pixel check's corpus and its score.
//
//   obscurion-text-corpus make DIR [COUNT] [--seed N]
//       Writes COUNT (default 40) CT-like 512x512 12-bit images into DIR, each
//       with the patient's identity drawn into its corners as scanners burn it
//       in (name, ID, birth date, study date with a month name, institution),
//       white or black, 10 to 16 pixels high, in one of a few fonts, over
//       air or anatomy (flat or graded, always noisy), with a line that is
//       no identity ("PORTABLE", "L"), and every fifth image without text.
//       White text is drawn over dark air, black text over a light ground
//       (a radiograph's collimated border): no text is drawn invisible. DIR/boxes.txt lists where each line was drawn:
//       "FILE X Y W H I|O W|B TEXT" (identity or other, white or black ink;
//       FILE relative to DIR), "FILE none" for an image without text;
//       DIR.clean holds each image's pixels as they were before the text.
//
//   obscurion-text-corpus score DIR MAPPING
//       Compares each input with its output (the CSV mapping of the run with
//       --basic-profile names it) and prints: identity boxes whose ink is
//       gone from the output (hidden), boxes with any pixel changed
//       (blanked), the share of other pixels changed, and the images without
//       text that changed at all.
//
//   obscurion-text-corpus read FILE
//       Prints the regions the cheap pass finds in each frame of FILE and the
//       words read there, with their boxes and confidence.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "PixelFrames.h"
#include "TextFinder.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int Size = 512;
constexpr int Ink = 4095;

struct Patient {
    std::string family, given, id, birth, study, institution;
};

const char* const families[] = {"MORGAN", "NAKAMURA", "OKAFOR", "LINDQVIST", "ROSSI", "DUBOIS"};
const char* const givens[] = {"ELLEN", "HIRO", "CHIDI", "ASTRID", "MARCO", "CLAIRE"};
const char* const institutions[] = {"ST MARY HOSPITAL", "NORTH CLINIC", "CITY MEDICAL"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

fs::path cleanFolder(const fs::path& dir) { return dir.string() + ".clean"; }

struct Drawn {
    std::string text;
    int x, y, width, height;
    bool identity;
};

int make(const fs::path& dir, int count, unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    fs::create_directories(dir);
    std::ofstream boxes(dir / "boxes.txt");
    for (int n = 0; n < count; ++n) {
        Patient p;
        p.family = families[pick(6)];
        p.given = givens[pick(6)];
        p.id = std::to_string(100000000 + random() % 900000000);
        const int year = 1930 + pick(70), month = 1 + pick(12), day = 1 + pick(28);
        char birth[9];
        std::snprintf(birth, sizeof birth, "%04d%02d%02d", year, month, day);
        p.birth = birth;
        const int studyMonth = 1 + pick(12), studyDay = 1 + pick(28);
        char study[9];
        std::snprintf(study, sizeof study, "2014%02d%02d", studyMonth, studyDay);
        p.study = study;
        p.institution = institutions[pick(3)];
        const bool withText = n % 5 != 4;
        const bool white = pick(2) == 0;
        const int pixelSize = 10 + pick(7);
        static const char* const fonts[] = {"DejaVu Sans", "DejaVu Sans Mono", "Nimbus Sans",
                                            "Nimbus Mono PS"};
        const char* const family = fonts[pick(4)];
        const bool bold = pick(4) == 0;
        // Anatomy flat or graded from one side to the other.
        const bool graded = pick(2) == 0;

        std::vector<Drawn> drawn;
        if (withText) {
            char birthText[16];
            std::snprintf(birthText, sizeof birthText, "%02d/%02d/%04d", month, day, year);
            char studyText[16];
            std::snprintf(studyText, sizeof studyText, "2014 %s %02d", months[studyMonth - 1],
                          studyDay);
            const std::vector<std::string> corner = {p.family + " " + p.given, p.id, birthText};
            for (std::size_t i = 0; i < corner.size(); ++i)
                drawn.push_back(
                    {corner[i], 6, 6 + static_cast<int>(i) * (pixelSize + 6), 0, 0, true});
            drawn.push_back({p.institution, 300, 6, 0, 0, true});
            drawn.push_back({studyText, 300, 6 + pixelSize + 6, 0, 0, true});
            drawn.push_back({"PORTABLE", 6, Size - pixelSize - 12, 0, 0, false});
            drawn.push_back({"L", Size - 30, Size / 2, 0, 0, false});
        }
        QImage ink(Size, Size, QImage::Format_Grayscale8);
        ink.fill(0);
        {
            QPainter painter(&ink);
            QFont font(family);
            font.setPixelSize(pixelSize);
            font.setBold(bold);
            painter.setFont(font);
            painter.setPen(QColor(255, 255, 255));
            const QFontMetrics metrics(font);
            for (Drawn& d : drawn) {
                const QString text = QString::fromStdString(d.text);
                const QRect bounds = metrics.boundingRect(text);
                d.width = bounds.width() + 2;
                d.height = metrics.height();
                painter.drawText(QRect(d.x, d.y, d.width + 4, d.height),
                                 Qt::AlignLeft | Qt::AlignTop, text);
            }
        }
        std::normal_distribution<double> noise(0, 60);
        // Dark air under white text, a light ground under black text.
        const double ground = white ? 0 : 3300;
        std::vector<Uint16> values(static_cast<std::size_t>(Size) * Size);
        std::vector<Uint16> clean(values.size());
        // Anatomy (a disk of soft tissue) reaches into the corners on some
        // images, so that text sits over it rather than over air.
        const double radius = Size * (pick(2) == 0 ? 0.40 : 0.62);
        for (int y = 0; y < Size; ++y) {
            for (int x = 0; x < Size; ++x) {
                const double dx = x - Size / 2.0, dy = y - Size / 2.0;
                const double tissue = graded ? 500 + 1000.0 * x / Size : 1000;
                const double base = dx * dx + dy * dy < radius * radius
                                        ? std::clamp(tissue + noise(random), 0.0, 4000.0)
                                    : white ? ground
                                            : std::clamp(ground + noise(random) / 3, 0.0, 4000.0);
                const double a = ink.constScanLine(y)[x] / 255.0;
                const double target = white ? Ink : 0;
                values[static_cast<std::size_t>(y) * Size + x] =
                    static_cast<Uint16>(base + (target - base) * a + 0.5);
                clean[static_cast<std::size_t>(y) * Size + x] = static_cast<Uint16>(base + 0.5);
            }
        }
        DcmFileFormat file;
        DcmDataset& d = *file.getDataset();
        char uid[100];
        d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
        d.putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid));
        d.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid));
        d.putAndInsertString(DCM_PatientName, (p.family + "^" + p.given).c_str());
        d.putAndInsertString(DCM_PatientID, p.id.c_str());
        d.putAndInsertString(DCM_PatientBirthDate, p.birth.c_str());
        d.putAndInsertString(DCM_StudyDate, p.study.c_str());
        d.putAndInsertString(DCM_InstitutionName, p.institution.c_str());
        d.putAndInsertString(DCM_Modality, "CT");
        d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
        d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        d.putAndInsertUint16(DCM_Rows, Size);
        d.putAndInsertUint16(DCM_Columns, Size);
        d.putAndInsertUint16(DCM_BitsAllocated, 16);
        d.putAndInsertUint16(DCM_BitsStored, 12);
        d.putAndInsertUint16(DCM_HighBit, 11);
        d.putAndInsertUint16(DCM_PixelRepresentation, 0);
        d.putAndInsertString(DCM_WindowCenter, "1000");
        d.putAndInsertString(DCM_WindowWidth, "2000");
        d.putAndInsertUint16Array(DCM_PixelData, values.data(),
                                  static_cast<unsigned long>(values.size()));
        const std::string name = "img" + std::to_string(n) + ".dcm";
        if (file.saveFile((dir / name).c_str(), EXS_LittleEndianExplicit).bad()) return 1;
        // The image as it was before the text, beside the corpus (not in it:
        // every file of the corpus is an input).
        fs::create_directories(cleanFolder(dir));
        std::ofstream raw(cleanFolder(dir) / (name + ".raw"), std::ios::binary);
        raw.write(reinterpret_cast<const char*>(clean.data()),
                  static_cast<std::streamsize>(clean.size() * sizeof(Uint16)));
        if (!withText) boxes << name << " none\n";
        for (const Drawn& dr : drawn) {
            boxes << name << ' ' << dr.x << ' ' << dr.y << ' ' << dr.width << ' ' << dr.height
                  << ' ' << (dr.identity ? "I " : "O ") << (white ? "W " : "B ") << dr.text << '\n';
        }
    }
    return 0;
}

std::vector<Uint16> pixelsOf(const fs::path& file) {
    DcmFileFormat f;
    if (f.loadFile(file.c_str()).bad()) return {};
    const Uint16* v = nullptr;
    unsigned long n = 0;
    if (f.getDataset()->findAndGetUint16Array(DCM_PixelData, v, &n).bad()) return {};
    return std::vector<Uint16>(v, v + n);
}

int score(const fs::path& dir, const fs::path& mapping) {
    // Input path -> output path, the last two columns of each row.
    std::map<std::string, std::string> outputs;
    std::ifstream csv(mapping);
    for (std::string row; std::getline(csv, row);) {
        const auto last = row.rfind(',');
        if (last == std::string::npos || last == 0) continue;
        const auto before = row.rfind(',', last - 1);
        if (before == std::string::npos) continue;
        outputs[fs::path(row.substr(before + 1, last - before - 1)).filename().string()] =
            row.substr(last + 1);
    }
    struct Entry {
        int x, y, w, h;
        bool identity, white;
        std::string text;
    };
    std::map<std::string, std::vector<Entry>> images;
    std::ifstream in(dir / "boxes.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, first;
        words >> name >> first;
        if (first == "none") {
            images[name];
            continue;
        }
        Entry e{std::atoi(first.c_str()), 0, 0, 0, false, false, {}};
        std::string kind, colour;
        words >> e.y >> e.w >> e.h >> kind >> colour;
        e.identity = kind == "I";
        e.white = colour == "W";
        std::getline(words, e.text);
        images[name].push_back(e);
    }
    int boxes = 0, readableBoxes = 0, hiddenReadable = 0, unreadable = 0, blanked = 0;
    int missing = 0, untouchedClean = 0, cleanImages = 0;
    long long other = 0, otherChanged = 0;
    for (const auto& [name, entries] : images) {
        const auto out = outputs.find(name);
        const std::vector<Uint16> before = pixelsOf(dir / name);
        std::vector<Uint16> clean(before.size());
        std::ifstream raw(cleanFolder(dir) / (name + ".raw"), std::ios::binary);
        raw.read(reinterpret_cast<char*>(clean.data()),
                 static_cast<std::streamsize>(clean.size() * sizeof(Uint16)));
        const std::vector<Uint16> after =
            out == outputs.end() ? std::vector<Uint16>{} : pixelsOf(out->second);
        if (after.size() != before.size()) {
            ++missing;
            continue;
        }
        std::vector<bool> inBox(before.size(), false);
        for (const Entry& e : entries) {
            if (!e.identity) continue;
            ++boxes;
            // Readable: the pixels the text changed (ink) stand apart from
            // the plain pixels right around them, for a quarter of the ink
            // or more. Hidden: no such contrast left, whatever the box's
            // other pixels (a bar blanked in the ink's own colour hides the
            // text as well as one in the ground's).
            auto readable = [&](const std::vector<Uint16>& v) {
                auto isInk = [&](int x, int y) {
                    const std::size_t i = static_cast<std::size_t>(y) * Size + x;
                    return std::abs(int(before[i]) - int(clean[i])) > 300;
                };
                int inkPixels = 0, standing = 0;
                for (int y = e.y; y < e.y + e.h && y < Size; ++y) {
                    for (int x = e.x; x < e.x + e.w && x < Size; ++x) {
                        if (!isInk(x, y)) continue;
                        ++inkPixels;
                        double around = 0;
                        int plain = 0;
                        for (int ny = std::max(0, y - 2); ny <= std::min(Size - 1, y + 2); ++ny)
                            for (int nx = std::max(0, x - 2); nx <= std::min(Size - 1, x + 2); ++nx)
                                if (!isInk(nx, ny)) {
                                    around += v[static_cast<std::size_t>(ny) * Size + nx];
                                    ++plain;
                                }
                        const double own = v[static_cast<std::size_t>(y) * Size + x];
                        if (plain > 0 && std::abs(own - around / plain) > 300) ++standing;
                    }
                }
                return inkPixels >= 5 && standing * 4 >= inkPixels;
            };
            bool anyChange = false;
            for (int y = e.y; y < e.y + e.h && y < Size; ++y) {
                for (int x = e.x; x < e.x + e.w && x < Size; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * Size + x;
                    inBox[i] = true;
                    anyChange = anyChange || after[i] != before[i];
                }
            }
            if (!readable(before)) {
                ++unreadable;
                blanked += anyChange;
                continue;
            }
            ++readableBoxes;
            hiddenReadable += !readable(after);
            if (readable(after)) std::fprintf(stderr, "still readable: %s%s\n", name.c_str(), e.text.c_str());
            blanked += anyChange;
        }
        bool changedAtAll = false;
        for (std::size_t i = 0; i < before.size(); ++i) {
            changedAtAll = changedAtAll || before[i] != after[i];
            if (inBox[i]) continue;
            ++other;
            otherChanged += before[i] != after[i];
        }
        if (entries.empty()) {
            ++cleanImages;
            untouchedClean += !changedAtAll;
        }
    }
    std::printf(
        "identity boxes: %d, blanked: %d (%.1f%%); readable in the input: %d, hidden: %d "
        "(%.1f%%); unreadable (ink like its ground): %d\n",
        boxes, blanked, boxes ? 100.0 * blanked / boxes : 0.0, readableBoxes, hiddenReadable,
        readableBoxes ? 100.0 * hiddenReadable / readableBoxes : 0.0, unreadable);
    std::printf("other pixels changed: %.3f%%\n", other ? 100.0 * otherChanged / other : 0.0);
    std::printf("images without text untouched: %d of %d; outputs missing: %d\n", untouchedClean,
                cleanImages, missing);
    return 0;
}

int read(const fs::path& path) {
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad()) return 1;
    std::unique_ptr<pixels::PixelFrames> frames;
    const OFCondition opened = pixels::PixelFrames::open(*file.getDataset(), frames);
    if (opened.bad()) {
        std::fprintf(stderr, "%s\n", opened.text());
        return 1;
    }
    if (!frames) return 0;
    pixels::TextFinder finder;
    if (!finder.ready()) {
        std::fprintf(stderr, "%s\n", finder.error().c_str());
        return 1;
    }
    for (std::size_t n = 0; n < frames->frameCount(); ++n) {
        const pixels::GrayFrame gray = frames->gray(n);
        for (const pixels::Box& b : finder.candidateRegions(gray))
            std::printf("frame %zu region %d %d %d %d\n", n + 1, b.x, b.y, b.width, b.height);
        for (const pixels::Word& w : finder.find(gray))
            std::printf("frame %zu line %d word %d %d %d %d conf %.0f \"%s\"\n", n + 1,
                        w.lineIndex, w.box.x, w.box.y, w.box.width, w.box.height, w.confidence,
                        w.text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: obscurion-text-corpus make DIR [COUNT] [--seed N]\n"
                     "       obscurion-text-corpus score DIR MAPPING\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const std::string command = argv[1];
    if (command == "score" && argc >= 4) return score(argv[2], argv[3]);
    if (command == "read") return read(argv[2]);
    if (command != "make") return 2;
    int count = 40;
    unsigned seed = 2027;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            count = std::atoi(arg.c_str());
    }
    return make(argv[2], count, seed);
}
