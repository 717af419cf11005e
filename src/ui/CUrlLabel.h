// A static text that looks and behaves like a link of a web page: blue,
// purple once visited, red (and underlined) while the mouse is over it, a
// hand cursor, the URL as tool tip; a click opens the URL through the
// desktop. Owned by its dialog (a child widget); the dialog seam it uses
// outlives it.
#pragma once

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <optional>

class DialogSeam;

// The text for a result code of opening a link; unknown codes name the code.
QString hyperlinkErrorText(int code);

class CUrlLabel : public QLabel {
    Q_OBJECT
  public:
    // Result codes of openUrl: codes up to LastErrorCode are failures.
    static constexpr int LastErrorCode = 32;
    static constexpr int NoAssociation = 31;
    static constexpr int Opened = 33;
    // The show command handed to openUrl by a click (show the window).
    static constexpr int ShowCommand = 5;
    static constexpr int HoverPeriodMs = 100;

    explicit CUrlLabel(DialogSeam& seam, const QString& text = {}, QWidget* parent = nullptr);
    ~CUrlLabel() override;

    // Makes the placed control a live link, once its text, font, alignment
    // and geometry are final: an empty URL takes the text, an empty text
    // shows the URL; fonts, size, cursor and tool tip follow.
    void attach();
    bool isAttached() const { return attached_; }

    void setUrl(const QString& url);
    const QString& url() const { return url_; }
    void setVisited(bool flag);
    bool visited() const { return visited_; }
    // -1 underline while hovered, 0 never, 1 always.
    void setUnderlineMode(int mode);
    int underlineMode() const { return underlineMode_; }
    void setAutoFit(bool flag) { autoFit_ = flag; }
    bool autoFit() const { return autoFit_; }
    bool hovering() const { return hovering_; }

    const QColor& linkColour() const { return linkColour_; }
    const QColor& visitedColour() const { return visitedColour_; }
    const QColor& hoverColour() const { return hoverColour_; }
    const QTimer& hoverTimer() const { return hoverTimer_; }

    // Sizes the control to its text (measured underlined), keeping its
    // centre, right edge or left edge as its alignment says.
    void fitToText();
    // Hands `url` to the desktop; answers Opened on success, NoAssociation
    // otherwise. `showCommand` is kept for callers: the desktop decides how
    // the opening program shows itself.
    int openUrl(const QString& url, int showCommand);
    // "Unable to open hyperlink:" with the text for `code`.
    void reportOpenError(int code);

  protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void loadLinkCursor();
    void checkHover();
    void click();
    void refreshColour();

    DialogSeam& seam_;
    const QColor linkColour_{0, 0, 238};
    const QColor visitedColour_{85, 26, 139};
    const QColor hoverColour_{255, 0, 0};
    bool hovering_ = false;
    bool visited_ = false;
    int underlineMode_ = -1;
    bool autoFit_ = true;
    QString url_;
    QFont underlinedFont_;
    QFont normalFont_;
    std::optional<QCursor> linkCursor_;
    QTimer hoverTimer_;
    bool attached_ = false;
    bool pressed_ = false;
};
