// The about box: the product name, the version and the two links to the
// maker (its web page and a mail to it). Shown modally by the main dialog,
// which owns it for the time it is open.
#pragma once

#include <QString>

#include "ResourceDialog.h"

class CUrlLabel;
class QLabel;
class QPushButton;

class CAboutBox : public ResourceDialog {
    Q_OBJECT
  public:
    explicit CAboutBox(DialogSeam& seam, QWidget* parent = nullptr);

    // Data exchange: fills the controls from the members.
    void showMembers();

    CUrlLabel* webLink() const { return webLink_; }
    CUrlLabel* mailLink() const { return mailLink_; }
    const QString& versionText() const { return versionText_; }

  private:
    void createControls();

    CUrlLabel* webLink_ = nullptr;        // 1020
    CUrlLabel* mailLink_ = nullptr;       // 1019
    QLabel* productName_ = nullptr;       // 1003
    QLabel* versionLabel_ = nullptr;      // 1017
    QPushButton* closeButton_ = nullptr;  // 1
    QString versionText_;
};
