// The common frame of the program's dialogs: a window laid out in dialog
// units like a dialog resource (so that it keeps its proportions at any font
// size), with the window manager's frame and title bar, a sunken client edge,
// also moved by dragging its client area, and the data-exchange helpers for
// limited edits. Each dialog derives from it, creates its controls in
// resource order and then sets their tab order as they are seen: top to
// bottom, left to right.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QString>
#include <initializer_list>
#include <string>

#include "DialogSeam.h"

class QLineEdit;
class QLabel;

// Converts dialog units to pixels with a font's metrics: a horizontal unit
// is a quarter of the average character width, a vertical one an eighth of
// the character height.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);
    int x(int units) const { return (units * averageWidth_ + 2) / 4; }
    int y(int units) const { return (units * height_ + 4) / 8; }
    QRect rect(int left, int top, int width, int height) const {
        return QRect(x(left), y(top), x(width), y(height));
    }

  private:
    int averageWidth_;
    int height_;
};

class ResourceDialog : public QDialog {
    Q_OBJECT
  public:
    // `width` and `height` in dialog units. `topLevelWindow`: the program's
    // main window, which gets its own task bar entry.
    ResourceDialog(DialogSeam& seam, int width, int height, QWidget* parent,
                   bool topLevelWindow = false);

    DialogSeam& seam() const { return seam_; }
    const DialogUnits& units() const { return units_; }

    // Places a control given in dialog units; sets its object name to its
    // control number when it has one (`id` > 0), so that it can be found.
    template <typename Control>
    Control* place(Control* control, int id, int left, int top, int width, int height) {
        placeWidget(control, id, left, top, width, height);
        return control;
    }

    // Shows a string member in a limited edit. The user cannot type beyond
    // `limit` characters; a longer stored value is shown whole (and refused
    // when read back), never silently cut.
    static void showText(QLineEdit* edit, const std::string& value, int limit);
    // Reads an edit back into a member; a value longer than `limit` is
    // refused with "Please enter no more than %1 characters.", the focus goes
    // to the edit and the member keeps its value.
    bool readText(QLineEdit* edit, std::string& value, int limit);

    // The dialog's font in bold (weight 700), for title texts.
    QFont boldFont() const;

    // A dialog's window title: the program's name and the dialog's own, so
    // that a window list or a screen reader tells the windows apart.
    static QString dialogTitle(const QString& name);

  protected:
    // Tab moves through `controls`, all the dialog's tab stops, in this order,
    // and from the last back to the first.
    void setTabOrder(std::initializer_list<QWidget*> controls);
    // Every button and check box without an accessible name is named after
    // its text, without its mnemonic mark and the blanks around it.
    void nameControlsByText();

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void placeWidget(QWidget* control, int id, int left, int top, int width, int height);

    DialogSeam& seam_;
    DialogUnits units_;
    bool dragging_ = false;
    QPoint dragOffset_;
};
