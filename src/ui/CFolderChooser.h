// The folder chooser: a modal folder tree with an edit box above it, in which
// the user may also type a folder that does not exist yet. OK validates the
// typed path and, after asking, creates the missing folders. Created on the
// stack by its caller (the main dialog), which reads getPath() after a
// confirmed DoModal(); the chooser owns its window while it is open.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "DialogSeam.h"

class QFileSystemModel;
class QItemSelection;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTreeView;
class CFolderChooserWnd;

class CFolderChooser {
  public:
    // `title` is the window's caption, `prompt` the text above the tree;
    // an empty `initialFolder` selects the home folder.
    // `parent` owns the window while it is open (may be null).
    CFolderChooser(std::string title, std::string prompt, std::string initialFolder,
                   QWidget* parent, DialogSeam& seam);
    virtual ~CFolderChooser() = default;
    CFolderChooser(const CFolderChooser&) = delete;
    CFolderChooser& operator=(const CFolderChooser&) = delete;

    // 1 when the user has confirmed a folder, -1 otherwise.
    virtual int DoModal();
    // The edit box's text as last read; after confirmation the chosen folder,
    // without the separators at its end.
    std::string getPath() const { return path_; }

    // 0 when the folder exists or has been created, -1 when the user declined
    // its creation or a new name with a blank at its start or end, 1 when
    // the path is invalid, 2 when it cannot be created. Shows its own messages.
    int validateFolder(const std::string& path);
    // Checks (checkOnly) or creates the absolute folder path component by
    // component: 0, 1 (invalid) or 2 (cannot be created). A path that exists
    // is 0 whatever its names; repeated separators and those at the end are
    // left out.
    static int makeFolder(const std::string& path, bool checkOnly);
    // A name this system allows for a folder: not empty, not "." or "..",
    // no "/" (nor NUL), at most 255 bytes.
    static bool isValidFolderName(const std::string& name);

  private:
    friend class CFolderChooserWnd;

    // The window's OK: true when the typed path has passed validateFolder.
    bool confirm(const std::string& path);

    std::string title_;
    std::string prompt_;
    std::string initialFolder_;
    std::string path_;
    QWidget* owner_;
    DialogSeam& seam_;
    QWidget* window_ = nullptr;  // the open window, parent of the messages
    bool confirmed_ = false;
};

// The chooser's window: the prompt, the edit box 14148, the folder tree 14145
// and the buttons OK (1) and Cancel (2). A folder typed into the edit box is
// selected and opened in the tree. Created and owned by
// CFolderChooser::DoModal for the time it is open.
class CFolderChooserWnd : public QDialog {
    Q_OBJECT
  public:
    CFolderChooserWnd(CFolderChooser& chooser, const std::string& title, const std::string& prompt,
                      const std::string& initialFolder, QWidget* parent);

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void selectionChanged();
    void editChanged(const QString& text);
    void okPressed();
    // Scrolls the selected folder back into view when the folders around it
    // have been read, until the user moves around in the tree.
    void revealSoon();

    CFolderChooser& chooser_;
    QLabel* promptText_;
    QLineEdit* edit_;
    QTreeView* tree_;
    QFileSystemModel* model_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    bool revealing_ = false;
    std::optional<QString> treeSelection_;  // the folder the edit last took from the tree
    bool revealPending_ = false;
};
