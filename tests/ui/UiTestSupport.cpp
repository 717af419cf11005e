/*
 * Stands in for the user and the file system in the GUI tests. The seam's methods first record
 * what they were asked, then return the test's own answer or a default, so a test can check the
 * requests afterwards. The other helpers prepare files, read logs back and run real modal dialogs.
 */
#include "UiTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <QTimer>
#include <sstream>

namespace ui_testing {

QMessageBox::StandardButton TestSeam::message(QWidget*, const QString& text, QMessageBox::Icon icon,
                                              QMessageBox::StandardButtons buttons,
                                              const QString& details) {
    const ShownMessage shown{text, icon, buttons, details};
    messages.push_back(shown);
    if (answer) return answer(shown);
    // The order decides, not the box's default button: Yes and Cancel together give Yes.
    for (auto button : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}) {
        if (buttons & button) return button;
    }
    return QMessageBox::NoButton;
}

int TestSeam::exec(QDialog& dialog) {
    shownDialogs.push_back(dialog.objectName());
    if (onExec) return onExec(dialog);
    return QDialog::Rejected;
}

bool TestSeam::openUrl(const QUrl& url) {
    openedUrls.push_back(url);
    return openSucceeds;
}

std::vector<QString> TestSeam::messageTexts() const {
    std::vector<QString> texts;
    for (const ShownMessage& m : messages) texts.push_back(m.text);
    return texts;
}

WorkingDirectory::WorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
}

// The body runs before dir_ is destroyed, so the process has left the folder by then.
WorkingDirectory::~WorkingDirectory() { std::filesystem::current_path(previous_); }

void writePatientFile(const std::filesystem::path& file, const std::string& patientId) {
    std::filesystem::create_directories(file.parent_path());
    testing_support::DicomContent content;
    content.attributes = {{DCM_PatientID, patientId}, {DCM_PatientName, "Doe^" + patientId}};
    testing_support::writeDicom(file, content);
}

std::vector<std::string> logTexts(const std::filesystem::path& log) {
    std::vector<std::string> texts;
    std::istringstream in(testing_support::readBytes(log));
    // The stamp is 8 + 1 + 8 + 1 = 18 characters; a shorter line, even an empty one, makes substr
    // throw std::out_of_range.
    for (std::string line; std::getline(in, line);) texts.push_back(line.substr(18));
    return texts;
}

int execWith(QDialog& dialog, const std::function<void()>& whileOpen) {
    // Queued before exec blocks, so it first fires inside the dialog's loop.
    QTimer::singleShot(0, &dialog, whileOpen);
    return dialog.exec();
}

}  // namespace ui_testing
