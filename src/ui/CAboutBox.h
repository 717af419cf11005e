#pragma once
#include "ResourceDialog.h"
// Skeleton: replaced by the about box.
class CAboutBox : public ResourceDialog {
    Q_OBJECT
  public:
    explicit CAboutBox(DialogSeam& seam, QWidget* parent = nullptr)
        : ResourceDialog(seam, 137, 137, parent) {
        setObjectName("CAboutBox");
    }
};
