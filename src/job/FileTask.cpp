#include "FileTask.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AnonymizationJob.h"
#include "BasicProfile.h"
#include "Conditions.h"
#include "FileWriting.h"
#include "IdentityWords.h"
#include "KeepWords.h"
#include "MappingFile.h"
#include "MemoryStream.h"
#include "PixelFrames.h"
#include "TagOperations.h"
#include "TextFinder.h"
#include "UidMapper.h"
#include "ValueText.h"

namespace {

// Whether the value is YES, in any case and with any padding of spaces or
// NULs.
bool isYes(std::string_view value) {
    const std::string_view word = deid::withoutPadding(value);
    return word.size() == 3 && std::toupper(static_cast<unsigned char>(word[0])) == 'Y' &&
           std::toupper(static_cast<unsigned char>(word[1])) == 'E' &&
           std::toupper(static_cast<unsigned char>(word[2])) == 'S';
}

// Whether any value of any element of the flag is YES: of the copy DCMTK
// loaded, whatever VR it was stored with, and of any later copy in the file,
// which DCMTK drops on loading.
bool saysYes(DcmDataset& dataset, const std::optional<StructureScan>& scan, const DcmTagKey& tag) {
    for (const std::string& value : deid::readAllValues(&dataset, tag)) {
        if (isYes(value)) return true;
    }
    if (!scan) return false;
    for (const OutOfOrderElement& copy : scan->outOfOrder) {
        if (copy.tag == tag && deid::anyOfValues(copy.value, isYes)) return true;
    }
    return false;
}

// Whether an element of the tag stands in the item or in an item of any of
// its sequences, at any depth: DCMTK's search, but taking the elements one
// after another through their containers' cursors, which costs less than its
// stack of every element passed. The items of encapsulated pixel data hold
// fragments, no elements.
bool holdsAtAnyDepth(DcmItem& item, const DcmTagKey& tag) {
    for (DcmObject* object = item.nextInContainer(nullptr); object;
         object = item.nextInContainer(object)) {
        if (object->getTag() == tag) return true;
        if (object->ident() != EVR_SQ) continue;
        auto* sequence = static_cast<DcmSequenceOfItems*>(object);
        for (DcmObject* nested = sequence->nextInContainer(nullptr); nested;
             nested = sequence->nextInContainer(nested)) {
            if (holdsAtAnyDepth(*static_cast<DcmItem*>(nested), tag)) return true;
        }
    }
    return false;
}

}  // namespace

FileTask::FileTask(AnonymizationJob& job, const FileEntry& entry, PreparedFile& prepared)
    : job_(job),
      entry_(entry),
      prepared_(prepared),
      index_(static_cast<std::size_t>(job.current_ - 1)),
      sourceDigest_(prepared.source.get()) {}

void FileTask::report(int code, const std::string& text, int status) {
    job_.report(code, entry_.path, entry_.name, text, status, job_.total());
}

bool FileTask::fail(const std::string& reason) {
    const OFCondition failure = failed(reason);
    report(ReportError, failure.text(), failure.code());
    return false;
}

void FileTask::run() {
    if (!runSteps()) report(FileFailed, "Anonymizing failed.", 1);
}

bool FileTask::changeData() {
    const bool changed = changeSteps();
    if (!changed) report(FileFailed, "Anonymizing failed.", 1);
    return changed;
}

bool FileTask::writeOutput() {
    const bool written = writeUnplaced(*prepared_.fileFormat->getDataset());
    if (!written) report(FileFailed, "Anonymizing failed.", 1);
    return written;
}

void FileTask::finishOutput() {
    if (!outputSteps()) report(FileFailed, "Anonymizing failed.", 1);
}

bool FileTask::runSteps() {
    // Written, not yet placed: where it goes, and whether it may, depends
    // on the files before it.
    return changeSteps() && writeUnplaced(*prepared_.fileFormat->getDataset()) && outputSteps();
}

bool FileTask::changeSteps() {
    const OFCondition& loaded = prepared_.loaded;
    if (loaded.bad()) {
        report(ReportError, loaded.text(), loaded.code());
        return false;
    }
    const JobParameters& p = job_.parameters_;
    DcmDataset& dataset = *prepared_.fileFormat->getDataset();
    if (!hasPatient(dataset)) return false;
    if (job_.mapping_) {
        dataset.findAndGetOFStringArray(DCM_PatientID, originalId_);
        dataset.findAndGetOFStringArray(DCM_StudyInstanceUID, originalStudyUid_);
    }
    // The region rules read the header as the source has it.
    if (const pixels::RegionRules* rules = job_.regionRules()) {
        regionAction_ = rules->match(dataset);
        if (regionAction_ && regionAction_->keepUltrasoundRegions)
            ultrasoundRegions_ = pixels::ultrasoundRegions(dataset);
    }
    if (p.basicProfile && !prepareProfile(dataset)) return false;
    report(ReportInfo, "Start to process the file.", 0);
    // Only the profile asks which tags the rules set.
    const int modified =
        job_.applyTagRules(&dataset, entry_, p.basicProfile ? &ruleTags_ : nullptr);
    if (modified == 0) {
        report(ReportError, "No tag modified.", StatusNoPatientOrNoRule);
        return false;
    }
    if (p.basicProfile) {
        applyProfile(dataset);
        maskLeaks();
    }
    if (!treatPixels(dataset)) return false;
    // Each file's lines are put together without a format string, which
    // costs more than the rest of the line.
    report(ReportInfo,
           "File processing ended (modified tags: " + std::to_string(modified) + " of " +
               std::to_string(static_cast<int>(job_.tagRules_.size())) + ")",
           0);
    // An output must not mix what was loaded with what the file holds now.
    if (!prepared_.source->unchanged()) {
        return fail("File changed while it was processed.");
    }
    if (job_.beforeWriting_) job_.beforeWriting_(entry_.path);
    if (!job_.settleMetaInstanceUid(*prepared_.fileFormat, sourceDigest_)) {
        return fail("The file could not be read again.");
    }
    return true;
}

bool FileTask::outputSteps() {
    const bool saved = saveChecked(*prepared_.fileFormat->getDataset());
    // Placed or not, the output is done with before the file's result.
    output_.reset();
    if (!saved) return false;
    report(FileSucceeded, "File anonymized.", 0);
    return true;
}

bool FileTask::hasPatient(DcmDataset& dataset) {
    OFString patientId;
    OFString patientName;
    if (dataset.findAndGetOFString(DCM_PatientID, patientId, 0, OFFalse).good() ||
        dataset.findAndGetOFString(DCM_PatientName, patientName, 0, OFFalse).good()) {
        return true;
    }
    report(ReportError, "File has not the dicom tags 'patient id' & 'patient name'.",
           StatusNoPatientOrNoRule);
    return false;
}

bool FileTask::prepareProfile(DcmDataset& dataset) {
    // A flag is read however a file stores it, so that no spelling of it gets
    // a file past the refusal.
    const struct {
        DcmTagKey tag;
        const char* refusal;
    } flags[] = {
        {DCM_BurnedInAnnotation,
         "Burned in annotation: the pixel data may show who the patient is; the file is not "
         "written."},
        {DCM_RecognizableVisualFeatures,
         "Recognizable visual features: the image may show who the patient is; the file is not "
         "written."},
    };
    const JobParameters& parameters = job_.parameters_;
    for (const auto& flag : flags) {
        if (!saysYes(dataset, prepared_.scan, flag.tag)) continue;
        // Text burned in may be taken out: by the rule for the device, or
        // with every word, and then the identity check must find none left.
        if (flag.tag == DCM_BurnedInAnnotation && parameters.pixelCheck &&
            (regionAction_ || parameters.blankAllText)) {
            burnedInYes_ = true;
            continue;
        }
        report(ReportError, flag.refusal, 1);
        return false;
    }
    // A PDF or CDA document is no text the search can read, and a dummy in
    // its place would leave a file that claims to hold a document: the file
    // is refused, at whatever depth it holds one.
    if (holdsAtAnyDepth(dataset, DCM_EncapsulatedDocument)) {
        report(ReportError,
               "Encapsulated document: its content cannot be checked; the file is not written.", 1);
        return false;
    }
    // What the rules and the profile are about to remove or replace, as
    // loading noted it.
    if (!prepared_.leakCheck) prepared_.leakCheck = job_.notedValues(dataset);
    leakCheck_ = prepared_.leakCheck.get();
    // The values the rules write may be anywhere in a source as well.
    const JobParameters& p = job_.parameters_;
    for (const TagRule& rule : job_.tagRules_) leakCheck_->allow(std::string(rule.value.c_str()));
    leakCheck_->allow(p.newPatientName);
    leakCheck_->allow(p.newPatientId);
    leakCheck_->allow(p.physiciansName);
    leakCheck_->allow(p.institutionName);
    if (p.keepIntervals) {
        noteDates(dataset);
        leakCheck_->keepIntervals(dates_->days);
    }
    return true;
}

void FileTask::noteDates(DcmDataset& dataset) {
    // A file without Patient ID moves by the days of the empty ID, the same
    // for every such file.
    OFString patientId;
    deid::readFirstValue(&dataset, DCM_PatientID, patientId);
    dates_.emplace();
    OFString issuer;
    if (deid::readFirstValue(&dataset, DCM_IssuerOfPatientID, issuer).bad()) issuer.clear();
    dates_->days = dateShiftDays(job_.uidMapper_->key(),
                                 std::string_view(patientId.c_str(), patientId.length()),
                                 std::string_view(issuer.c_str(), issuer.length()));
    for (const TagRule& rule : job_.tagRules_) {
        if (rule.treatment != ResetBirthDate && rule.treatment != SetCurrentDate) continue;
        const std::vector<std::string> values = deid::readAllValues(&dataset, rule.tag);
        if (values.empty()) continue;
        std::string original = values.front();
        for (std::size_t i = 1; i < values.size(); ++i) original += "\\" + values[i];
        dates_->originals[rule.tag] = original;
    }
}

void FileTask::applyProfile(DcmDataset& dataset) {
    // The profile empties the birth date (or moves it back with the other
    // dates) rather than keep the rule's January 1st; moved back, the dates
    // the rules set give way to their originals.
    std::set<DcmTagKey> keep = ruleTags_;
    keep.erase(DCM_PatientBirthDate);
    if (dates_) {
        for (const auto& noted : dates_->originals) keep.erase(noted.first);
    }
    ProfileApplier profile(BasicProfileTable::builtIn(), *job_.uidMapper_, std::move(keep), dates_);
    profile.apply(dataset);
    const ProfileCounts& c = profile.counts();
    report(ReportInfo,
           "DICOM basic profile: " + std::to_string(c.removed) + " removed, " +
               std::to_string(c.emptied) + " emptied, " + std::to_string(c.replaced) +
               " replaced, " + std::to_string(c.uids) + " UIDs, " +
               std::to_string(c.privateRemoved) + " private removed",
           0);
}

namespace {

pixels::IdentityWords::Kind pixelKind(LeakCheck::IdentityValue::Kind kind) {
    using From = LeakCheck::IdentityValue::Kind;
    using To = pixels::IdentityWords::Kind;
    switch (kind) {
        case From::name:
            return To::name;
        case From::id:
            return To::id;
        case From::date:
            return To::date;
        case From::text:
            return To::text;
    }
    return To::text;
}

// The few pixels around a line that its glyphs' edges and anti-aliasing take.
constexpr int BlankPadding = 3;

pixels::Box padded(const pixels::Box& box) {
    return {box.x - BlankPadding, box.y - BlankPadding, box.width + 2 * BlankPadding,
            box.height + 2 * BlankPadding};
}

// How many times a frame is blanked and read again before identity still
// read in it fails the file.
constexpr int BlankingRounds = 3;

// What a reading of a frame gives to blank, with the count of words it holds.
struct Reading {
    std::vector<pixels::Box> boxes;
    int words = 0;
};

// Blanks what `read` finds in a frame and reads it again, up to
// BlankingRounds times: a box blanked changes the ground of those beside
// it, which may then be read better than before. With `finder`, each box is
// first widened as far as its ink reaches, all measured before any is
// blanked. The words blanked in all (zero when the first reading finds
// nothing), or nothing when some are still read after the last round.
std::optional<int> blankWhatIsRead(pixels::PixelFrames& frames, std::size_t frame,
                                   const std::function<Reading()>& read,
                                   const pixels::TextFinder* finder) {
    Reading reading = read();
    if (reading.boxes.empty()) return 0;
    int words = reading.words;
    int left = 0;
    for (int round = 0; round < BlankingRounds && !reading.boxes.empty(); ++round) {
        if (finder) {
            const pixels::GrayFrame gray = frames.gray(frame);
            for (pixels::Box& box : reading.boxes) box = finder->reach(gray, box);
        }
        for (const pixels::Box& box : reading.boxes) frames.blank(frame, padded(box));
        reading = read();
        left = reading.words;
        words += left;
    }
    if (left > 0) return std::nullopt;
    return words;
}

// The lines of the words read that hold identity, each once.
std::vector<pixels::Box> identityLines(const std::vector<pixels::Word>& words,
                                       const pixels::IdentityWords& identity, int& matched) {
    std::map<int, std::vector<const pixels::Word*>> lines;
    for (const pixels::Word& word : words) lines[word.lineIndex].push_back(&word);
    std::vector<pixels::Box> boxes;
    matched = 0;
    for (const auto& [index, line] : lines) {
        std::vector<std::string> texts;
        for (const pixels::Word* word : line) texts.push_back(word->text);
        const std::vector<bool> marks = identity.matchLine(texts);
        const int count = static_cast<int>(std::count(marks.begin(), marks.end(), true));
        if (count == 0) continue;
        matched += count;
        const pixels::Box box = line.front()->line;
        if (std::find(boxes.begin(), boxes.end(), box) == boxes.end()) boxes.push_back(box);
    }
    return boxes;
}

}  // namespace

namespace {

// The parts of a frame outside every box of `keep`, as boxes: the frame cut
// into bands at the boxes' top and bottom edges, and in each band the runs
// of columns no box covers.
std::vector<pixels::Box> outside(const std::vector<pixels::Box>& keep, int columns, int rows) {
    std::vector<int> edges = {0, rows};
    for (const pixels::Box& box : keep) {
        edges.push_back(std::clamp(box.y, 0, rows));
        edges.push_back(std::clamp(box.y + box.height, 0, rows));
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<pixels::Box> result;
    for (std::size_t band = 0; band + 1 < edges.size(); ++band) {
        const int y0 = edges[band], y1 = edges[band + 1];
        std::vector<std::pair<int, int>> covered;
        for (const pixels::Box& box : keep) {
            if (box.empty() || box.y > y0 || box.y + box.height < y1) continue;
            covered.push_back(
                {std::clamp(box.x, 0, columns), std::clamp(box.x + box.width, 0, columns)});
        }
        std::sort(covered.begin(), covered.end());
        int x = 0;
        for (const auto& [from, to] : covered) {
            if (from > x) result.push_back({x, y0, from - x, y1 - y0});
            x = std::max(x, to);
        }
        if (x < columns) result.push_back({x, y0, columns - x, y1 - y0});
    }
    return result;
}

// Whether two boxes share at least half of the smaller one.
bool sameWordPlace(const pixels::Box& a, const pixels::Box& b) {
    const long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    if (w <= 0 || h <= 0) return false;
    const long smaller =
        std::min(static_cast<long>(a.width) * a.height, static_cast<long>(b.width) * b.height);
    return w * h * 2 >= smaller;
}

// The words of one reading that are not to be kept, each box once. The
// finder reads each line several ways: a word that one way reads as a word
// to keep ("5.0cm") and another, less sure, misreads ("5.0rn") is kept.
std::vector<pixels::Box> wordsToBlank(const std::vector<pixels::Word>& words,
                                      const pixels::KeepWords& keep, int& count) {
    std::vector<const pixels::Word*> kept;
    for (const pixels::Word& word : words)
        if (keep.keeps(word.text)) kept.push_back(&word);
    std::vector<pixels::Box> boxes;
    for (const pixels::Word& word : words) {
        if (word.box.empty() || keep.keeps(word.text)) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const pixels::Word* k) {
                return k->confidence >= word.confidence && sameWordPlace(k->box, word.box);
            }))
            continue;
        ++count;
        if (std::find(boxes.begin(), boxes.end(), word.box) == boxes.end())
            boxes.push_back(word.box);
    }
    return boxes;
}

}  // namespace

bool FileTask::treatPixels(DcmDataset& dataset) {
    const JobParameters& p = job_.parameters_;
    const bool identityCheck = p.basicProfile && p.pixelCheck;
    if (!regionAction_ && !p.blankAllText && !identityCheck) return true;
    std::unique_ptr<pixels::PixelFrames> frames;
    const OFCondition opened = pixels::PixelFrames::open(dataset, frames);
    if (opened.bad()) return fail(opened.text());
    if (!frames || frames->frameCount() == 0) return true;
    bool cleaned = false;
    if (regionAction_) {
        if (!applyRegionRule(*frames)) return false;
        report(ReportInfo,
               "Pixels blanked by the rule \"" + regionAction_->name + "\" in every frame.", 0);
        cleaned = true;
    }
    if (p.blankAllText) {
        std::string blanked;
        if (!blankAllText(*frames, blanked)) return false;
        if (!blanked.empty()) {
            report(ReportInfo, "Text blanked in the pixels (" + blanked + ").", 0);
            cleaned = true;
        }
    }
    if (identityCheck) {
        std::string blanked;
        if (!checkPixels(*frames, blanked)) return false;
        if (!blanked.empty()) {
            report(ReportInfo, "Identifying text blanked in the pixels (" + blanked + ").", 0);
            cleaned = true;
        }
        frames->clearUnusedBits();
    }
    if (frames->changed()) {
        const OFCondition committed = frames->commit();
        if (committed.bad()) return fail(committed.text());
    }
    if (p.basicProfile && cleaned) {
        DcmItem* code = nullptr;
        if (dataset.findOrCreateSequenceItem(DCM_DeidentificationMethodCodeSequence, code, -2)
                .good() &&
            code) {
            code->putAndInsertString(DCM_CodeValue, "113101");
            code->putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
            code->putAndInsertString(DCM_CodeMeaning, "Clean Pixel Data Option");
        }
    }
    // Its text treated and the identity check passed, the file no longer
    // carries what it said it did.
    if (burnedInYes_) dataset.putAndInsertString(DCM_BurnedInAnnotation, "NO");
    return true;
}

bool FileTask::applyRegionRule(pixels::PixelFrames& frames) {
    const pixels::RegionAction& action = *regionAction_;
    const int columns = frames.columns(), rows = frames.rows();
    std::vector<pixels::Box> boxes = action.blank;
    if (action.blankAll) boxes.push_back({0, 0, columns, rows});
    if (!action.keep.empty() || action.keepUltrasoundRegions) {
        std::vector<pixels::Box> keep = action.keep;
        if (action.keepUltrasoundRegions) {
            if (ultrasoundRegions_.empty()) {
                return fail("The rule \"" + action.name +
                            "\" keeps the ultrasound regions, but the file has none; the file is "
                            "not written.");
            }
            keep.insert(keep.end(), ultrasoundRegions_.begin(), ultrasoundRegions_.end());
        }
        const std::vector<pixels::Box> rest = outside(keep, columns, rows);
        boxes.insert(boxes.end(), rest.begin(), rest.end());
    }
    for (std::size_t frame = 0; frame < frames.frameCount(); ++frame)
        for (const pixels::Box& box : boxes) frames.blank(frame, box);
    return true;
}

bool FileTask::blankAllText(pixels::PixelFrames& frames, std::string& blanked) {
    const pixels::KeepWords* keep = job_.keepWords();
    pixels::TextFinder& finder = job_.textFinder();
    if (!keep) return fail("The keep-list of words is not loaded.");
    if (!finder.ready()) return fail("The pixels cannot be checked for text: " + finder.error());
    for (std::size_t frame = 0; frame < frames.frameCount(); ++frame) {
        const auto read = [&] {
            Reading reading;
            reading.boxes = wordsToBlank(finder.find(frames.gray(frame)), *keep, reading.words);
            return reading;
        };
        const std::optional<int> count = blankWhatIsRead(frames, frame, read, nullptr);
        if (!count) {
            return fail(
                formatText("Text in the pixels of frame %d could not be removed; the "
                           "file is not written.",
                           static_cast<int>(frame) + 1));
        }
        if (*count == 0) continue;
        if (!blanked.empty()) blanked += ", ";
        blanked += formatText("frame %d: %d words", static_cast<int>(frame) + 1, *count);
    }
    return true;
}

bool FileTask::checkPixels(pixels::PixelFrames& frames, std::string& blanked) {
    pixels::IdentityWords identity;
    for (const LeakCheck::IdentityValue& value : leakCheck_->identityValues())
        identity.add(value.text, pixelKind(value.kind));
    if (identity.empty()) return true;
    pixels::TextFinder& finder = job_.textFinder();
    if (!finder.ready()) return fail("The pixels cannot be checked for text: " + finder.error());
    for (std::size_t frame = 0; frame < frames.frameCount(); ++frame) {
        // What blanking left must not be read as identity either; each line
        // goes as far as its ink reaches.
        const auto read = [&] {
            Reading reading;
            reading.boxes = identityLines(finder.find(frames.gray(frame)), identity, reading.words);
            return reading;
        };
        const std::optional<int> matched = blankWhatIsRead(frames, frame, read, &finder);
        if (!matched) {
            return fail(
                formatText("Identifying text in the pixels of frame %d could not be "
                           "removed; the file is not written.",
                           static_cast<int>(frame) + 1));
        }
        if (*matched == 0) continue;
        if (!blanked.empty()) blanked += ", ";
        blanked += formatText("frame %d: %d words", static_cast<int>(frame) + 1, *matched);
    }
    return true;
}

void FileTask::allowNewIds() {
    // This file's among them. The run keeps them, so that only those given
    // since the last file are read; the file notes those for the check of
    // its output, which keeps a set of its own (see allowCheckedIds).
    const std::vector<PatientIdEntry>& given = job_.patientIdMap_.entries();
    if (job_.newIdsAllowedCount_ > given.size()) {
        job_.newIdsAllowed_ = AllowedValues();
        job_.newIdsAllowedCount_ = 0;
        idsGiven_.clear();
        idsRestarted_ = true;
    }
    for (; job_.newIdsAllowedCount_ < given.size(); ++job_.newIdsAllowedCount_) {
        const std::string& id = given[job_.newIdsAllowedCount_].newId;
        job_.newIdsAllowed_.add(id);
        idsGiven_.push_back(id);
    }
    leakCheck_->allow(job_.newIdsAllowed_);
    if (!job_.keyedPatientId_.empty()) leakCheck_->allow(job_.keyedPatientId_);
}

void FileTask::allowCheckedIds() {
    // The new IDs given up to this file, as its changes left them: the same
    // values as allowNewIds gave its masking, kept apart from those, which
    // the next files' changes add to meanwhile.
    if (idsRestarted_) job_.checkedIdsAllowed_ = AllowedValues();
    for (const std::string& id : idsGiven_) job_.checkedIdsAllowed_.add(id);
    leakCheck_->allow(job_.checkedIdsAllowed_);
}

void FileTask::maskLeaks() {
    if (!leakCheck_) return;
    allowNewIds();
    DcmFileFormat& file = *prepared_.fileFormat;
    clearPreamble(file);
    std::vector<std::string> masked = leakCheck_->mask(*file.getMetaInfo(), *job_.uidMapper_);
    for (std::string& name : leakCheck_->mask(*file.getDataset(), *job_.uidMapper_))
        masked.push_back(std::move(name));
    for (const std::string& name : masked)
        report(ReportInfo, "Identifying text masked in " + name + ".", 0);
}

// What is found now is what no mask could reach: a value that is not text
// (the bytes of an OB value, pixel data inside an item) or the preamble.
// The bytes written are read again as DCMTK reads the file; those kept in
// memory are read from there, without the pixel data copied after them,
// which the search leaves out in any case.
std::optional<std::string> FileTask::findLeakInOutput(const std::string& output,
                                                      const std::string* encoded) {
    allowCheckedIds();
    std::optional<std::string> hit;
    DcmFileFormat written;
    std::string preamble(132, '\0');
    OFCondition read;
    bool preambleRead = false;
    if (encoded) {
        preambleRead = encoded->size() >= preamble.size();
        if (preambleRead) preamble.assign(*encoded, 0, preamble.size());
        MemoryInputStream stream(*encoded);
        written.transferInit();
        read = written.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
        written.transferEnd();
    } else {
        std::ifstream bytes(output, std::ios::binary);
        preambleRead = static_cast<bool>(
            bytes.read(preamble.data(), static_cast<std::streamsize>(preamble.size())));
        // Values longer than this stay on disk: the pixel data is not searched.
        read = written.loadFile(output.c_str(), EXS_Unknown, EGL_noChange, 64 * 1024);
    }
    if (read.bad()) {
        // What cannot be read back cannot be shown to hold nothing.
        hit = "(unreadable output)";
    } else if (preambleRead && preamble.compare(128, 4, "DICM") == 0 &&
               leakCheck_->foundIn(std::string_view(preamble).substr(0, 128))) {
        hit = "the file preamble";
    } else if (!(hit = leakCheck_->findIn(*written.getMetaInfo()))) {
        hit = leakCheck_->findIn(*written.getDataset());
    }
    return hit;
}

bool FileTask::addMappingRow(DcmDataset& dataset, const std::string& outputPath) {
    MappingRow row;
    row.originalPatientId = originalId_.c_str();
    row.originalStudyUid = originalStudyUid_.c_str();
    OFString value;
    if (dataset.findAndGetOFStringArray(DCM_PatientID, value).good())
        row.newPatientId = value.c_str();
    if (dataset.findAndGetOFStringArray(DCM_StudyInstanceUID, value).good())
        row.newStudyUid = value.c_str();
    row.inputPath = entry_.path;
    row.outputPath = outputPath;
    if (job_.mapping_->addRow(row).good()) return true;
    report(ReportError, "Can't write to the mapping file; the output was removed.", 1);
    return false;
}

bool FileTask::writeUnplaced(DcmDataset& dataset) {
    // With the profile on, the output's name is made of the new values
    // alone: the source's name and folders may name the patient.
    const std::optional<std::string> named = job_.newValuesName(dataset, sourceDigest_);
    if (!named) {
        return fail("File changed while it was processed.");
    }
    newName_ = *named;
    outputEntry_ = FileEntry{prepared_.source->name(),
                             newName_.empty() ? job_.outputName(entry_) : newName_};
    target_ = newName_.empty() ? job_.outputTarget(outputEntry_)
                               : job_.outputTargetNamed(newName_);
    // A target that is taken is written all the same, unnamed: an earlier
    // run's output of this very file may be what takes it (see place). The
    // output goes to the target's folder, whatever name it takes there.
    OutputFile& out = output_.emplace();
    // The leak check reads the output's bytes where they are small enough
    // to be kept in memory.
    if (leakCheck_) out.keepEncoded(&encoded_, EncodedInMemory);
    written_ = job_.writeOutput(out, *prepared_.fileFormat, outputEntry_, target_,
                                prepared_.scan ? &*prepared_.scan : nullptr,
                                prepared_.direct ? &*prepared_.direct : nullptr);
    return true;
}

bool FileTask::saveChecked(DcmDataset& dataset) {
    OutputTarget& target = target_;
    // Another file's output of this run stays: this file fails, its output
    // unplaced, and says whose output is in the way.
    if (const std::string* other = job_.outputOfThisRun(target)) {
        const JobParameters& p = job_.parameters_;
        std::string text;
        if (!newName_.empty()) {
            // Named by its new values, it is the same instance as the other.
            text = formatText("Duplicate of '%s' (the same instance); the file is not written.",
                              other->c_str());
        } else {
            text = formatText("Can't save file to '%s': this run's output of '%s' is there.",
                              target.path.c_str(), other->c_str());
            if (!p.keepSubfolders) text += KeepSubfoldersHint;
        }
        return fail(text);
    }
    // The leak check may refuse the output with its own report: a target
    // that is taken must have been seen to be so before it.
    const OutputTarget unseen = target;
    if (leakCheck_) target = job_.seen(target);
    std::string path = target.path;
    auto cannotSave = [&] { return fail(cannotSaveText(path, output_ ? output_->error() : 0)); };
    if (!written_) {
        // Not placed: named as the rules name it once it is looked at.
        path = job_.seen(target).path;
        return cannotSave();
    }
    // Bytes copied from a source that changed meanwhile would mix two files.
    if (!prepared_.source->unchanged()) {
        return fail("File changed while it was processed.");
    }
    // A re-run finds its own output where it would go: that file stays as it
    // is, and neither a ".bak" nor a replacement is made of it. Where the
    // names have been looked at already, so is what they hold (the target's
    // own name too, when it sent the output on to ".bak"); elsewhere the
    // placement looks. A taken target fails before the leak check, unless it
    // holds the output.
    bool already = false;
    if (target.taken || (leakCheck_ && !target.replace)) {
        const std::string* const names[] = {&unseen.path, &target.path};
        for (const std::string* name : names) {
            if (output_->holds(*name)) {
                already = true;
                path = *name;
                break;
            }
        }
        if (!already && target.taken) {
            output_->setError(EEXIST);
            return cannotSave();
        }
    }
    // Until it is placed the output has no name anyone could take it by
    // (a killed run leaves at most a temporary that the next run removes),
    // and a failure below leaves whatever was at the target as it was.
    if (leakCheck_) {
        const std::optional<std::string> hit =
            findLeakInOutput(output_->readPath(), output_->encoded());
        std::string().swap(encoded_);
        if (hit) {
            report(ReportError,
                   "Identifying value left in " + *hit + "; the output was not written.", 1);
            return false;
        }
    }
    const bool mapped = job_.mapping_ != nullptr;
    if (already) {
        if (mapped && !addMappingRow(dataset, path)) return false;
    } else if (target.replace) {
        // What the output replaces (an earlier output, or the input itself)
        // goes only for a checked output whose row is written.
        if (mapped && !addMappingRow(dataset, target.path)) return false;
        if (!output_->place(target, path)) return cannotSave();
    } else {
        // Placed without replacing anything, it may have to go to its
        // fallback, or find itself there already after an earlier run: the
        // row names where it is, or it is taken back.
        if (!output_->place(target, path, &already)) return cannotSave();
        if (mapped && !addMappingRow(dataset, path)) {
            output_->unplace(path);
            return false;
        }
    }
    if (already)
        report(ReportInfo, "The output in place holds the same bytes; it was left as it is.", 0);
    job_.notePlaced(path, index_);
    const OFCondition saved = succeeded("File saved to '" + path + "'");
    report(ReportInfo, saved.text(), 0);
    return true;
}
