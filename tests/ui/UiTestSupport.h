// Helpers of the GUI tests: a dialog seam that answers instead of the user
// and records what the dialogs asked, and a working directory of the test's
// own (config.dat and Obscurion.log live in the working directory).
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DialogSeam.h"
#include "TestSupport.h"

// QStrings in the tests' failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace ui_testing {

struct ShownMessage {
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QString details = {};  // the box's details; empty when it offers none
};

class TestSeam : public DialogSeam {
  public:
    // Answers a message box; by default with the first of Ok, Yes, No, Cancel offered.
    std::function<QMessageBox::StandardButton(const ShownMessage&)> answer;
    // Runs a modal dialog; by default records it and answers Rejected
    // without showing it.
    std::function<int(QDialog&)> onExec;
    // The answer of openUrl.
    bool openSucceeds = true;
    // The file chooseFile answers (empty: cancelled); the captions asked
    // and where each chooser started.
    QString chosenFile;
    std::vector<QString> fileCaptions;
    std::vector<QString> fileStarts;
    // The same for chooseSaveFile.
    QString savedFile;
    std::vector<QString> saveCaptions;
    std::vector<QString> saveStarts;

    std::vector<ShownMessage> messages;
    std::vector<QString> shownDialogs;  // object names, in order
    std::vector<QUrl> openedUrls;
    int beeps = 0;

    QMessageBox::StandardButton message(QWidget* parent, const QString& text,
                                        QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        const QString& details = {}) override;
    int exec(QDialog& dialog) override;
    bool openUrl(const QUrl& url) override;
    void beep() override { ++beeps; }
    QString chooseFile(QWidget*, const QString& caption, const QString& start) override {
        fileCaptions.push_back(caption);
        fileStarts.push_back(start);
        return chosenFile;
    }
    QString chooseSaveFile(QWidget*, const QString& caption, const QString& start) override {
        saveCaptions.push_back(caption);
        saveStarts.push_back(start);
        return savedFile;
    }

    std::vector<QString> messageTexts() const;
};

// The summary box of a run without the basic profile: the summary, the
// count of failed files when there were any, the lines `more`, and what the
// run did not do.
inline QString summaryBox(const QString& summary, int failed = 0, const QString& more = {}) {
    QString box = summary;
    if (failed > 0) {
        box += QString("\n%1 %2 failed; Show Details... names each with its reason.")
                   .arg(failed)
                   .arg(failed == 1 ? "file" : "files");
    }
    if (!more.isEmpty()) box += "\n" + more;
    return box +
           "\nOnly the 26 listed attributes were changed; turn on the basic profile to remove all "
           "identifying data.";
}

// Makes a fresh temporary folder the working directory for the object's life.
class WorkingDirectory {
  public:
    WorkingDirectory();
    ~WorkingDirectory();
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    testing_support::TempDir dir_;
    std::filesystem::path previous_;
};

// A DICOM file of one patient, written with its folders.
void writePatientFile(const std::filesystem::path& file, const std::string& patientId);
// The texts of a log's lines, without their "MM/DD/YY HH:MM:SS " stamps.
std::vector<std::string> logTexts(const std::filesystem::path& log);

// Shows `dialog` modally the real way, with `whileOpen` run once it is on
// screen (from its own event loop); answers its result.
int execWith(QDialog& dialog, const std::function<void()>& whileOpen);

}  // namespace ui_testing
