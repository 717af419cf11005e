#include "ResourceDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFrame>
#include <QWindow>

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the Latin letters, as the window system measures
    // a dialog font.
    const int letters =
        metrics.horizontalAdvance("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    averageWidth_ = (letters / 26 + 1) / 2;
    height_ = metrics.height();
}

ResourceDialog::ResourceDialog(DialogSeam& seam, int width, int height, QWidget* parent,
                               bool topLevelWindow)
    : QDialog(parent), seam_(seam), units_(font()) {
    // The window manager frames every window, so that it can be moved by
    // its title bar and told apart by its title. The main window is a
    // window of its own with a task bar entry; of a fixed size, it asks for
    // no maximize button.
    if (topLevelWindow) {
        setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                       Qt::WindowCloseButtonHint);
    } else {
        setWindowFlags(Qt::Dialog);
    }
    setFixedSize(units_.x(width), units_.y(height));
}

void ResourceDialog::placeWidget(QWidget* control, int id, int left, int top, int width,
                                 int height) {
    control->setParent(this);
    QRect area = units_.rect(left, top, width, height);
    // Texts are drawn from the top left, as static texts are, and a text or
    // check box is never narrower than its text: this platform's fonts run
    // wider than the resource's, and a cut word helps no one.
    if (auto* label = qobject_cast<QLabel*>(control)) {
        if (label->alignment() == (Qt::AlignLeft | Qt::AlignVCenter)) {
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        }
    }
    if (qobject_cast<QLabel*>(control) || qobject_cast<QCheckBox*>(control)) {
        const int needed = control->sizeHint().width();
        if (needed > area.width()) {
            // A centred text grows on both sides, so that it stays centred.
            auto* label = qobject_cast<QLabel*>(control);
            if (label && (label->alignment() & Qt::AlignHCenter)) {
                area.moveLeft(area.left() - (needed - area.width()) / 2);
            }
            area.setWidth(needed);
        }
    }
    control->setGeometry(area);
    if (id > 0) control->setObjectName(QString::number(id));
}

void ResourceDialog::showText(QLineEdit* edit, const std::string& value, int limit) {
    const QString text = QString::fromStdString(value);
    edit->setMaxLength(std::max(limit, static_cast<int>(text.size())));
    edit->setText(text);
}

bool ResourceDialog::readText(QLineEdit* edit, std::string& value, int limit) {
    const QString text = edit->text();
    if (text.size() > limit) {
        seam_.message(this, QStringLiteral("Please enter no more than %1 characters.").arg(limit),
                      QMessageBox::Warning);
        edit->setFocus();
        edit->selectAll();
        return false;
    }
    value = text.toStdString();
    return true;
}

QFont ResourceDialog::boldFont() const {
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    return bold;
}

QString ResourceDialog::dialogTitle(const QString& name) {
    return QStringLiteral("Obscurion \u2013 ") + name;
}

void ResourceDialog::setTabOrder(std::initializer_list<QWidget*> controls) {
    QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous) QWidget::setTabOrder(previous, control);
        previous = control;
    }
}

void ResourceDialog::nameControlsByText() {
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        if (!button->accessibleName().isEmpty()) continue;
        QString text = button->text();
        text.remove(QLatin1Char('&'));
        button->setAccessibleName(text.trimmed());
    }
}

void ResourceDialog::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    // The sunken client edge.
    QPainter painter(this);
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.rect = rect();
    frame.lineWidth = 2;
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    style()->drawPrimitive(QStyle::PE_Frame, &frame, &painter, this);
}

void ResourceDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The window manager moves the window as if its caption were dragged;
        // without one (a bare X server) the window follows the mouse itself.
        if (windowHandle() && windowHandle()->startSystemMove()) {
            event->accept();
            return;
        }
        dragging_ = true;
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void ResourceDialog::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_ && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - dragOffset_);
        event->accept();
        return;
    }
    QDialog::mouseMoveEvent(event);
}

void ResourceDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}
