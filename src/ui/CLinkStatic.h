// A static text or icon of the main dialog that behaves as a link: the mouse
// cursor becomes the dialog's hand cursor over it, and a click on it is
// reported (the title text and the title icon open the about box).
#pragma once

#include <QCursor>
#include <QLabel>

class CLinkStatic : public QLabel {
    Q_OBJECT
  public:
    explicit CLinkStatic(const QString& text = {}, QWidget* parent = nullptr);

    // The cursor shown while the mouse is over the control.
    void setHandCursor(const QCursor& cursor) { setCursor(cursor); }

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool pressed_ = false;
};
