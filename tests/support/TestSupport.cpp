/*
 * Builds DICOM files through DCMTK and reads them back, makes and clears temporary folders, runs a
 * check in a child process, and records what is posted and logged. The writers and readers share
 * no state: a file on disk is all that passes between them, and a DICOM file that cannot be
 * written or loaded ends in a std::runtime_error. The recorders keep their entries behind a mutex
 * and hand out copies, so a test may look at them while another thread still adds to them.
 */
#include "TestSupport.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The random number keeps test programs running side by side apart, the counter the folders of
    // one process: the first ends in "-0", the next in "-1".
    path_ = fs::temp_directory_path() /
            ("obscurion-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code the filesystem calls report failure instead of throwing, which a
    // destructor must not do.
    std::error_code error;
    // Tests may leave folders without permissions; give them back first.
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // A folder gets its permissions back before increment() descends into it, so what lies
        // below it can be listed and removed too.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path_, error);
}

namespace {

void putAll(DcmItem& item, const Attributes& attributes) {
    for (const auto& [tag, value] : attributes) {
        // OFTrue replaces an earlier value, so a tag listed twice keeps the last one.
        if (item.putAndInsertString(DcmTag(tag), value.c_str(), OFTrue).bad()) {
            throw std::runtime_error("cannot put " + std::string(tag.toString().c_str()));
        }
    }
}

}  // namespace

void writeDicom(const fs::path& file, const DicomContent& content) {
    DcmFileFormat fileFormat;
    DcmDataset* dataset = fileFormat.getDataset();
    putAll(*dataset, content.attributes);
    if (!dataset->tagExists(DCM_SOPClassUID)) {
        dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    }
    if (!dataset->tagExists(DCM_SOPInstanceUID)) {
        // A UID has at most 64 characters, so the buffer has room for it and its terminating NUL.
        char uid[100];
        dataset->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
    }
    for (const auto& [tag, attributes] : content.sequences) {
        DcmItem* item = nullptr;
        // Item number -2 appends a new item and creates the sequence when needed, so a tag listed
        // twice gives one sequence of two items.
        if (dataset->findOrCreateSequenceItem(tag, item, -2).bad() || !item) {
            throw std::runtime_error("cannot create sequence item");
        }
        putAll(*item, attributes);
    }
    if (content.pixelBytes > 0) {
        dataset->putAndInsertUint16(DCM_Rows, 1);
        // The image is a single row with one byte per column. Columns holds 16 bits, so pixelBytes
        // must not exceed 65535.
        dataset->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(content.pixelBytes));
        dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        dataset->putAndInsertUint16(DCM_BitsAllocated, 8);
        dataset->putAndInsertUint16(DCM_BitsStored, 8);
        dataset->putAndInsertUint16(DCM_HighBit, 7);
        dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
        std::vector<Uint8> pixels(content.pixelBytes);
        // Gives 3, 10, 17 and so on, modulo 256; as 7 is odd, a value comes back only after 256
        // bytes, which makes shifted or cut pixel data show.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint8>(i * 7 + 3);
        dataset->putAndInsertUint8Array(DCM_PixelData, pixels.data(),
                                        static_cast<unsigned long>(pixels.size()));
    }
    const OFCondition written = fileFormat.saveFile(
        file.c_str(), content.transferSyntax, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0, 0,
        content.withMetaHeader ? EWM_fileformat : EWM_dataset);
    if (written.bad())
        throw std::runtime_error(std::string("cannot write DICOM: ") + written.text());
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string readBytes(const fs::path& file) {
    // A file that cannot be opened gives an empty string, not an exception.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ReadValue readAttribute(const fs::path& file, const DcmTagKey& tag) {
    DcmFileFormat fileFormat;
    if (fileFormat.loadFile(file.c_str()).bad())
        throw std::runtime_error("cannot load " + file.string());
    OFString value;
    DcmElement* element = nullptr;
    // OFFalse keeps the search out of sequences: a Patient ID that stands only in a nested item is
    // not found.
    if (fileFormat.getDataset()->findAndGetElement(tag, element, OFFalse).bad()) return {};
    // Several values come back joined by backslashes. An element without a value still counts as
    // found, with an empty string.
    element->getOFStringArray(value);
    return {true, std::string(value.c_str(), value.length())};
}

E_TransferSyntax readTransferSyntax(const fs::path& file) {
    DcmFileFormat fileFormat;
    if (fileFormat.loadFile(file.c_str()).bad())
        throw std::runtime_error("cannot load " + file.string());
    return fileFormat.getDataset()->getOriginalXfer();
}

bool runUnprivileged(const std::function<bool()>& body) {
    // Output still buffered at the fork would be copied into the child and could then be printed
    // twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The group must change first, since the process may no longer change it once it has given
        // up the root user. If either call fails, body does not run and the caller gets false.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal counts as false, like one whose body returned false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RecordingProgress::postReport(int message, const JobReport& report) {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(message, report);
}

std::vector<std::pair<int, JobReport>> RecordingProgress::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

bool RecordingLog::write(std::string_view text, int lineLevel) {
    std::lock_guard lock(mutex_);
    // The view's characters are copied, as they need not outlive the call.
    lines_.emplace_back(std::string(text), lineLevel);
    return true;
}

std::vector<std::pair<std::string, int>> RecordingLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace testing_support

namespace testing_support {

std::string patientIdOf(const fs::path& file) { return readAttribute(file, DCM_PatientID).value; }

std::set<std::string> filesIn(const fs::path& folder) {
    std::set<std::string> names;
    // Folders are listed by name as well, but not entered.
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    return names;
}

std::string quoted(const std::string& word) {
    std::string result = "'";
    // Nothing can be escaped within single quotes in sh, so a quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

}  // namespace testing_support
