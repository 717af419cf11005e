#pragma once
#include <string>
#include "ResourceDialog.h"
// Skeleton: replaced by the value input dialog.
class CValueInputDlg : public ResourceDialog {
    Q_OBJECT
  public:
    explicit CValueInputDlg(DialogSeam& seam, QWidget* parent = nullptr)
        : ResourceDialog(seam, 187, 60, parent) {
        setObjectName("CValueInputDlg");
    }
};
