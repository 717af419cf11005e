// The one place where the dialogs reach the user beyond their own window:
// message boxes, modal sub-dialogs and the desktop's opening of files and
// links. The program uses DialogSeam as it is; tests derive from it and
// answer instead of the user, so that nothing modal ever blocks them.
// Owned by the program's entry (or the test) and outlives every dialog.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>
#include <memory>

class QDialog;
class QWidget;

class DialogSeam {
  public:
    virtual ~DialogSeam() = default;

    // A message box with the program's title; answers the button pressed.
    // Non-empty `details` are offered behind the box's "Show Details..." button.
    virtual QMessageBox::StandardButton message(
        QWidget* parent, const QString& text, QMessageBox::Icon icon,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok, const QString& details = {});

    // The box message() shows, not yet shown: with details, their area is at
    // least 600 by 300 pixels and the box can be resized.
    static std::unique_ptr<QMessageBox> messageBox(QWidget* parent, const QString& text,
                                                   QMessageBox::Icon icon,
                                                   QMessageBox::StandardButtons buttons,
                                                   const QString& details);

    // Shows `dialog` modally and answers its result (QDialog::Accepted or Rejected).
    virtual int exec(QDialog& dialog);

    // Hands `url` (a web page, a "mailto:" link, a local file) to the desktop's
    // own opener; false when nothing could open it.
    virtual bool openUrl(const QUrl& url);

    // The exclamation beep.
    virtual void beep();

    // Asks for a file to open, starting at `start`; empty when cancelled.
    virtual QString chooseFile(QWidget* parent, const QString& caption, const QString& start);
    // Asks for a file name to save to, starting at `start` (a folder, or a
    // file name in it); empty when cancelled. An existing file is not
    // questioned: whether it is replaced is the caller's to decide.
    virtual QString chooseSaveFile(QWidget* parent, const QString& caption, const QString& start);
};
