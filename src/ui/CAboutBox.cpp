#include "CAboutBox.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "CUrlLabel.h"
#include "MakerInfo.h"
#include "UiResources.h"

namespace {

// Plain text format keeps Qt from guessing, so a text that looks like markup is shown literally.
QLabel* centredText(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setTextFormat(Qt::PlainText);
    return label;
}

CUrlLabel* centredLink(DialogSeam& seam, const QString& text) {
    auto* link = new CUrlLabel(seam, text);
    link->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return link;
}

}  // namespace

CAboutBox::CAboutBox(DialogSeam& seam, QWidget* parent) : ResourceDialog(seam, 137, 137, parent) {
    setObjectName("CAboutBox");
    // A window list or a screen reader tells the windows apart by their titles.
    setWindowTitle(dialogTitle("About"));
    loadUiResources();
    createControls();

    // 1. The links become live with their placed text and geometry.
    webLink_->attach();
    mailLink_->attach();
    // 2. The bold product name.
    productName_->setFont(boldFont());
    // 3. and 4. The maker's addresses.
    webLink_->setUrl(QString::fromUtf8(maker_info::WebAddress));
    mailLink_->setUrl(QStringLiteral("mailto:") + QString::fromUtf8(maker_info::MailAddress));
    // 5. The version.
    versionText_ = QString::asprintf("Version %s%s", OBSCURION_VERSION, "");
    showMembers();
    // 6. The first tab stop takes the focus.
    closeButton_->setFocus();
}

void CAboutBox::createControls() {
    // Resource order, which is also the tab order.
    auto* icon = place(new QLabel, 0, 58, 7, 20, 20);
    icon->setPixmap(QIcon(":/icons/obscurion.png").pixmap(32, 32));
    productName_ = place(centredText("Obscurion"), 1003, 7, 28, 121, 13);
    place(centredText(QString::fromUtf8(maker_info::Notice)), 0, 35, 96, 65, 8);
    versionLabel_ = place(centredText("Version 1.1"), 1017, 7, 42, 121, 8);
    mailLink_ = place(centredLink(seam(), QString::fromUtf8(maker_info::MailAddress)), 1019, 16, 77,
                      104, 8);
    webLink_ = place(centredLink(seam(), QString::fromUtf8(maker_info::CompanyName)), 1020, 15, 66,
                     105, 8);
    closeButton_ = place(new QPushButton("Close"), 1, 43, 117, 50, 14);
    closeButton_->setDefault(true);
    nameControlsByText();
    connect(closeButton_, &QPushButton::clicked, this, &CAboutBox::accept);
}

void CAboutBox::showMembers() { versionLabel_->setText(versionText_); }
