#pragma once
#include <string>
#include "DialogSeam.h"
class QWidget;
// Skeleton: replaced by the folder chooser.
class CFolderChooser {
  public:
    CFolderChooser(std::string title, std::string prompt, std::string initialFolder,
                   QWidget* parent, DialogSeam& seam)
        : title_(std::move(title)), prompt_(std::move(prompt)),
          initialFolder_(std::move(initialFolder)), parent_(parent), seam_(seam) {}
    virtual ~CFolderChooser() = default;
    virtual int DoModal() { return -1; }
    std::string getPath() const { return path_; }

  private:
    std::string title_, prompt_, initialFolder_, path_;
    QWidget* parent_;
    DialogSeam& seam_;
};
