/*
 * Runs a label that acts as a web link. The constructor prepares colour and mouse tracking, but
 * fonts, size, cursor and tool tip wait for attach(), and until then fitToText() does nothing. The
 * first mouse move over the label starts the hover state and a timer, whose checkHover() ends that
 * state once the pointer has gone. A left press and release over the label leads to click(), which
 * opens the URL through the dialog seam and then either marks the link visited or beeps and
 * reports the error. Hover and visited flags together decide the colour in refreshColour().
 */
#include "CUrlLabel.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QUrl>
#include <cmath>

#include "DialogSeam.h"

// A click reaches this only with NoAssociation (31), the one failure code openUrl() returns; the
// other texts serve callers that pass their own code to reportOpenError().
QString hyperlinkErrorText(int code) {
    switch (code) {
        case 0:
            return QStringLiteral("The operating system is out\nof memory or resources.");
        case 2:
            return QStringLiteral("The specified file was not found.");
        case 3:
            return QStringLiteral("The specified path was not found.");
        case 5:
            return QStringLiteral("The operating system denied\naccess to the specified file.");
        case 8:
            return QStringLiteral("There was not enough memory to complete the operation.");
        case 11:
            return QStringLiteral(
                "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
        case 26:
            return QStringLiteral("A sharing violation occurred. ");
        case 27:
            return QStringLiteral("The filename association is\nincomplete or invalid.");
        case 28:
            return QStringLiteral(
                "The DDE transaction could not\nbe completed because the request timed out.");
        case 29:
            return QStringLiteral("The DDE transaction failed.");
        case 30:
            return QStringLiteral(
                "The DDE transaction could not\nbe completed because other DDE "
                "transactions\nwere being processed.");
        case 31:
            return QStringLiteral(
                "There is no application associated\nwith the given filename extension.");
        case 32:
            return QStringLiteral("The specified dynamic-link library was not found.");
        default:
            return QString::asprintf("Unknown Error (%d) occurred.", code);
    }
}

CUrlLabel::CUrlLabel(DialogSeam& seam, const QString& text, QWidget* parent)
    : QLabel(text, parent), seam_(seam) {
    // A plain static text: drawn from the top left, never read as markup (a
    // URL may hold '<' or '&').
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextFormat(Qt::PlainText);
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    hoverTimer_.setInterval(HoverPeriodMs);
    connect(&hoverTimer_, &QTimer::timeout, this, &CUrlLabel::checkHover);
    refreshColour();
}

CUrlLabel::~CUrlLabel() { hoverTimer_.stop(); }

void CUrlLabel::attach() {
    if (attached_) return;
    // The order lets either string fill the other: an empty URL takes the text first, then an
    // empty text shows the URL. If both are empty, both stay so.
    if (url_.isEmpty()) url_ = text();
    if (text().isEmpty()) setText(url_);
    normalFont_ = font();
    normalFont_.setUnderline(false);
    underlinedFont_ = normalFont_;
    underlinedFont_.setUnderline(true);
    // A link told to underline always is underlined from the start.
    setFont(underlineMode_ == 1 ? underlinedFont_ : normalFont_);
    // Must be set before fitToText(), which returns at once on an unattached label.
    attached_ = true;
    fitToText();
    loadLinkCursor();
    setToolTip(url_);
}

// Changes the target only, not the visible text. Before attach() the URL is just stored, and
// attach() then sets size and tool tip.
void CUrlLabel::setUrl(const QString& url) {
    url_ = url;
    if (!attached_) return;
    fitToText();
    setToolTip(url_);
}

void CUrlLabel::setVisited(bool flag) {
    visited_ = flag;
    refreshColour();
}

void CUrlLabel::setUnderlineMode(int mode) {
    if (mode == underlineMode_) return;
    // Before attach() the two fonts are not derived yet, so only the mode is recorded and attach()
    // picks the font from it.
    if (attached_) {
        setFont(mode == 1 ? underlinedFont_ : normalFont_);
        update();
    }
    underlineMode_ = mode;
}

void CUrlLabel::fitToText() {
    if (!attached_ || !autoFit_) return;
    QRect area = geometry();
    const QFontMetricsF metrics(underlinedFont_);
    const QSizeF textSize = metrics.size(0, text());
    // What the frame and contents margins take from the width, plus the label's own margin on both
    // sides.
    const int borderX = width() - contentsRect().width() + 2 * margin();
    const int borderY = height() - contentsRect().height() + 2 * margin();
    // Rounded up so that a fraction of a pixel is not cut off: a text 80.2 wide needs 81.
    const int neededWidth = static_cast<int>(std::ceil(textSize.width())) + borderX;
    const int neededHeight = static_cast<int>(std::ceil(textSize.height())) + borderY;

    const Qt::Alignment align = alignment();
    if (align & Qt::AlignVCenter) {
        // Half the surplus goes from each side, so the centre stays: height 30 with 14 needed
        // gives 8, moving the top down 8 and the bottom up 8. A negative value enlarges the
        // control.
        const int shrink = (area.height() - neededHeight) / 2;
        area.adjust(0, shrink, 0, -shrink);
    } else {
        area.setHeight(neededHeight);
    }
    if (align & Qt::AlignHCenter) {
        const int shrink = (area.width() - neededWidth) / 2;
        area.adjust(shrink, 0, -shrink, 0);
    } else if (align & Qt::AlignRight) {
        // Moves only the left edge: x 10, width 100 and 60 needed give a new left of 50, with the
        // right edge unmoved.
        area.setLeft(area.x() + area.width() - neededWidth);
    } else {
        area.setWidth(neededWidth);
    }
    setGeometry(area);
}

void CUrlLabel::loadLinkCursor() {
    if (linkCursor_) return;
    linkCursor_ = QCursor(Qt::PointingHandCursor);
    setCursor(*linkCursor_);
}

int CUrlLabel::openUrl(const QString& url, int /*showCommand*/) {
    // The desktop's own opener, never a shell or a command line: a host name
    // without scheme becomes a web address, "mailto:" stays a mail link.
    const QUrl target = QUrl::fromUserInput(url);
    // The two results lie on either side of LastErrorCode (32), which is how click() tells success
    // (33) from failure (31).
    return seam_.openUrl(target) ? Opened : NoAssociation;
}

void CUrlLabel::reportOpenError(int code) {
    seam_.message(this, QStringLiteral("Unable to open hyperlink:\n\n") + hyperlinkErrorText(code),
                  QMessageBox::Warning, QMessageBox::Ok);
}

void CUrlLabel::mouseMoveEvent(QMouseEvent* event) {
    // Only the first move after entering changes font and colour and starts the timer; later moves
    // pass straight through.
    if (!hovering_) {
        hovering_ = true;
        if (underlineMode_ == -1) setFont(underlinedFont_);
        refreshColour();
        hoverTimer_.start();
    }
    QLabel::mouseMoveEvent(event);
}

// Leaving is noticed by polling: the label may be left faster than a move
// event reaches it (into another window, or off the screen).
void CUrlLabel::checkHover() {
    const QPoint mouse = mapFromGlobal(QCursor::pos());
    if (rect().contains(mouse)) return;
    hovering_ = false;
    hoverTimer_.stop();
    if (underlineMode_ != 1) setFont(normalFont_);
    refreshColour();
}

// The label takes the press itself (a link, not a handle to drag the
// dialog by) and opens its URL when the button is released over it.
void CUrlLabel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void CUrlLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && pressed_) {
        pressed_ = false;
        event->accept();
        // Releasing outside the label cancels the click.
        if (rect().contains(event->position().toPoint())) click();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void CUrlLabel::click() {
    // Hover colour takes precedence, so it is cleared for the result to show at once; the next
    // mouse move sets it again.
    hovering_ = false;
    const int result = openUrl(url_, ShowCommand);
    // A failed open makes an earlier visited link unvisited again.
    visited_ = result > LastErrorCode;
    if (visited_) {
        setVisited(true);
    } else {
        // Recoloured before the report, since the message box may block until it is answered.
        refreshColour();
        seam_.beep();
        reportOpenError(result);
    }
}

void CUrlLabel::refreshColour() {
    const QColor& colour = hovering_ ? hoverColour_ : visited_ ? visitedColour_ : linkColour_;
    QPalette colours = palette();
    if (colours.color(QPalette::WindowText) == colour) return;
    colours.setColor(QPalette::WindowText, colour);
    setPalette(colours);
}
