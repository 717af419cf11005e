#include "DialogSeam.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QTextEdit>

namespace {

// A message box whose details can be read: QMessageBox fixes its size to
// its contents whenever it lays itself out, which leaves a list of failed
// files in a box of a few lines; this one gives the size back each time.
class DetailsBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    bool event(QEvent* event) override {
        const bool handled = QMessageBox::event(event);
        if (!detailedText().isEmpty() && maximumWidth() != QWIDGETSIZE_MAX) {
            setMinimumSize(minimumSizeHint());
            setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        }
        return handled;
    }
};

}  // namespace

std::unique_ptr<QMessageBox> DialogSeam::messageBox(QWidget* parent, const QString& text,
                                                    QMessageBox::Icon icon,
                                                    QMessageBox::StandardButtons buttons,
                                                    const QString& details) {
    // The title is the program's name, as a box of a program without a title of its own.
    auto box = std::make_unique<DetailsBox>(icon, QCoreApplication::applicationName(), text,
                                            buttons, parent);
    if (!details.isEmpty()) {
        box->setDetailedText(details);
        if (auto* area = box->findChild<QTextEdit*>()) {
            area->setMinimumSize(600, 300);
            area->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        }
        box->setSizeGripEnabled(true);
    }
    return box;
}

QMessageBox::StandardButton DialogSeam::message(QWidget* parent, const QString& text,
                                                QMessageBox::Icon icon,
                                                QMessageBox::StandardButtons buttons,
                                                const QString& details) {
    return static_cast<QMessageBox::StandardButton>(
        messageBox(parent, text, icon, buttons, details)->exec());
}

int DialogSeam::exec(QDialog& dialog) { return dialog.exec(); }

bool DialogSeam::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

void DialogSeam::beep() { QApplication::beep(); }

QString DialogSeam::chooseFile(QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getOpenFileName(parent, caption, start);
}

QString DialogSeam::chooseSaveFile(QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getSaveFileName(parent, caption, start, QString(), nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}
