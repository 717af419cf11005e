#include "DialogSeam.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>

QMessageBox::StandardButton DialogSeam::message(QWidget* parent, const QString& text,
                                                QMessageBox::Icon icon,
                                                QMessageBox::StandardButtons buttons,
                                                const QString& details) {
    // The title is the program's name, as a box of a program without a title of its own.
    QMessageBox box(icon, QCoreApplication::applicationName(), text, buttons, parent);
    if (!details.isEmpty()) box.setDetailedText(details);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

int DialogSeam::exec(QDialog& dialog) { return dialog.exec(); }

bool DialogSeam::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

void DialogSeam::beep() { QApplication::beep(); }

QString DialogSeam::chooseFile(QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getOpenFileName(parent, caption, start);
}
