#pragma once
#include "LogFile.h"
#include "ResourceDialog.h"
#include "Settings.h"
// Skeleton: replaced by the options dialog.
class OptionDialog : public ResourceDialog {
    Q_OBJECT
  public:
    OptionDialog(Settings& settings, LogFile& log, DialogSeam& seam, QWidget* parent = nullptr)
        : ResourceDialog(seam, 211, 172, parent), settings_(settings), log_(log) {
        setObjectName("OptionDialog");
    }

  private:
    Settings& settings_;
    LogFile& log_;
};
