#include "CValueInputDlg.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

CValueInputDlg::CValueInputDlg(DialogSeam& seam, QWidget* parent)
    : ResourceDialog(seam, 187, 60, parent) {
    setObjectName("CValueInputDlg");
    setWindowTitle(dialogTitle("Value"));
    // Resource order.
    okButton_ = place(new QPushButton("OK"), 1, 39, 42, 50, 14);
    cancelButton_ = place(new QPushButton("Cancel"), 2, 98, 42, 50, 14);
    captionBox_ = place(new QGroupBox("Static"), 1003, 7, 3, 173, 35);
    valueEdit_ = place(new QLineEdit, 1037, 15, 16, 156, 14);
    captionBox_->lower();

    okButton_->setDefault(true);
    // The value is what the dialog is for: its edit has the first focus, and
    // Tab goes on as the eye does, to OK and Cancel below it.
    setTabOrder({valueEdit_, okButton_, cancelButton_});
    valueEdit_->setFocus();
    valueEdit_->setAccessibleName("Value");  // until the caption names it
    nameControlsByText();

    connect(okButton_, &QPushButton::clicked, this, &CValueInputDlg::accept);
    // Cancel ends without reading the controls: the caller's value stays.
    connect(cancelButton_, &QPushButton::clicked, this, &CValueInputDlg::reject);
}

void CValueInputDlg::showEvent(QShowEvent* event) {
    // Each opening shows the members the caller has set.
    if (!event->spontaneous()) showMembers();
    ResourceDialog::showEvent(event);
}

void CValueInputDlg::showMembers() {
    showText(valueEdit_, value_, ValueLimit);
    captionBox_->setTitle(QString::fromStdString(caption_));
    // The window's title and the edit's name are the value asked for.
    setWindowTitle(dialogTitle(QString::fromStdString(caption_)));
    valueEdit_->setAccessibleName(QString::fromStdString(caption_));
}

bool CValueInputDlg::readControls() {
    if (!readText(valueEdit_, value_, ValueLimit)) return false;
    caption_ = captionBox_->title().toStdString();
    return true;
}

void CValueInputDlg::accept() {
    if (readControls()) ResourceDialog::accept();
}
