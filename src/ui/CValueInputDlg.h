// A small modal dialog that edits one text value of at most 64 characters
// under a caption chosen by the caller (the options dialog's two replacement
// names). Constructed by its caller for one showing; the caller sets the
// caption and the value first and takes value() back only after OK.
#pragma once

#include <string>

#include "ResourceDialog.h"

class QGroupBox;
class QLineEdit;
class QPushButton;

class CValueInputDlg : public ResourceDialog {
    Q_OBJECT
  public:
    static constexpr int ValueLimit = 64;  // characters

    explicit CValueInputDlg(DialogSeam& seam, QWidget* parent = nullptr);

    // The members; the controls show them when the dialog opens.
    // The caption of the value's box, and the window's title with it.
    void setCaption(const std::string& caption) {
        caption_ = caption;
        setWindowTitle(dialogTitle(QString::fromStdString(caption_)));
    }
    void setValue(const std::string& value) { value_ = value; }
    const std::string& caption() const { return caption_; }
    const std::string& value() const { return value_; }

  public slots:
    // OK (button 1 and Enter): a value that is too long keeps the dialog open.
    void accept() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void showMembers();
    bool readControls();

    std::string value_;
    std::string caption_;

    QPushButton* okButton_;
    QPushButton* cancelButton_;
    QGroupBox* captionBox_;
    QLineEdit* valueEdit_;
};
