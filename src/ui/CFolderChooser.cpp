#include "CFolderChooser.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Anything at all under the name, a file as well as a folder.
bool existsAt(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::path(path), error);
}

QString withPath(const char* text, const std::string& path) {
    return QString::fromUtf8(text).arg(QString::fromStdString(path));
}

// The names between the separators of `path`, in order; repeated separators
// and those at the ends give no name.
std::vector<std::string> namesOf(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t separator = std::min(path.find('/', start), path.size());
        if (separator > start) names.push_back(path.substr(start, separator - start));
        start = separator + 1;
    }
    return names;
}

bool blankAtEdge(const std::string& name) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !name.empty() && (blank(name.front()) || blank(name.back()));
}

// The first name among the folders of `path` still to be made that starts
// or ends with a blank; nothing when there is none.
std::optional<std::string> blankNameToMake(const std::string& path) {
    std::string folder;
    for (const std::string& name : namesOf(path)) {
        folder += '/' + name;
        if (blankAtEdge(name) && !existsAt(folder)) return name;
    }
    return std::nullopt;
}

// `path` without the separators at its end, the root "/" excepted.
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

CFolderChooser::CFolderChooser(std::string title, std::string prompt, std::string initialFolder,
                               QWidget* parent, DialogSeam& seam)
    : title_(std::move(title)),
      prompt_(std::move(prompt)),
      initialFolder_(std::move(initialFolder)),
      owner_(parent),
      seam_(seam) {}

int CFolderChooser::DoModal() {
    confirmed_ = false;
    CFolderChooserWnd window(*this, title_, prompt_, initialFolder_, owner_);
    window_ = &window;
    seam_.exec(window);
    window_ = nullptr;
    return confirmed_ ? 1 : -1;
}

bool CFolderChooser::confirm(const std::string& path) {
    path_ = path;
    if (validateFolder(path_) != 0) return false;
    path_ = withoutTrailingSeparators(path_);
    confirmed_ = true;
    return true;
}

int CFolderChooser::validateFolder(const std::string& path) {
    QWidget* parent = window_ ? window_ : owner_;
    const auto failed = [&](int result) {
        const char* text = result == 1
                               ? "The folder:\n\n%1\n\nis invalid. Please reenter."
                               : "The folder:\n\n%1\n\ncan not be created. Please double check.";
        seam_.message(parent, withPath(text, path), QMessageBox::Warning, QMessageBox::Ok);
        return result;
    };

    if (const int result = makeFolder(path, true); result != 0) return failed(result);
    if (!existsAt(path)) {
        // Legal, but easily typed by mistake and hard to see afterwards.
        if (const auto name = blankNameToMake(path)) {
            const auto use =
                seam_.message(parent, withPath("'%1' starts or ends with a blank. Use it?", *name),
                              QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
            if (use != QMessageBox::Yes) return -1;
        }
        const auto answer = seam_.message(
            parent,
            withPath("The folder:\n\n%1\n\ndoes not exist. Do you want the folder to be created?",
                     path),
            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) return -1;
        if (const int result = makeFolder(path, false); result != 0) return failed(result);
    }
    return 0;
}

int CFolderChooser::makeFolder(const std::string& path, bool checkOnly) {
    if (path.empty() || path.front() != '/') return 1;
    // What exists is taken as it is, whatever its names.
    if (existsAt(path)) return 0;
    const std::vector<std::string> names = namesOf(path);
    for (const std::string& name : names) {
        if (!isValidFolderName(name)) return 1;  // checked before anything is made
    }
    if (checkOnly) return 0;
    std::string folder;
    for (const std::string& name : names) {
        folder += '/' + name;
        std::error_code error;
        fs::create_directory(fs::path(folder), error);  // one that exists already is fine
        if (!fs::is_directory(fs::path(folder), error)) return 2;
    }
    return 0;
}

bool CFolderChooser::isValidFolderName(const std::string& name) {
    constexpr std::size_t longestName = 255;  // bytes, as the file systems count
    if (name.empty() || name.size() > longestName || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

CFolderChooserWnd::CFolderChooserWnd(CFolderChooser& chooser, const std::string& title,
                                     const std::string& prompt, const std::string& initialFolder,
                                     QWidget* parent)
    : QDialog(parent), chooser_(chooser) {
    setObjectName("CFolderChooserWnd");
    if (!title.empty()) setWindowTitle(QString::fromStdString(title));

    promptText_ = new QLabel(QString::fromStdString(prompt));
    promptText_->setWordWrap(true);

    edit_ = new QLineEdit;
    edit_->setObjectName("14148");

    model_ = new QFileSystemModel(this);
    model_->setReadOnly(true);
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    model_->setRootPath("/");

    tree_ = new QTreeView;
    tree_->setObjectName("14145");
    tree_->setModel(model_);
    tree_->setHeaderHidden(true);
    for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);

    okButton_ = new QPushButton("OK");
    okButton_->setObjectName("1");
    okButton_->setDefault(true);
    cancelButton_ = new QPushButton("Cancel");
    cancelButton_->setObjectName("2");

    // A screen reader names the edit after the prompt above it.
    edit_->setAccessibleName(QString::fromStdString(prompt));
    tree_->setAccessibleName("Folders");
    okButton_->setAccessibleName("OK");
    cancelButton_->setAccessibleName("Cancel");

    // Top to bottom: prompt, edit box, tree, buttons; the edit box comes
    // before the tree in the tab order as well.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(okButton_);
    buttons->addWidget(cancelButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(promptText_);
    layout->addWidget(edit_);
    layout->addWidget(tree_, 1);
    layout->addLayout(buttons);

    const QFontMetrics metrics(font());
    resize(metrics.averageCharWidth() * 52, metrics.height() * 26);

    connect(edit_, &QLineEdit::textChanged, this, &CFolderChooserWnd::editChanged);
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CFolderChooserWnd::selectionChanged);
    connect(okButton_, &QPushButton::clicked, this, &CFolderChooserWnd::okPressed);
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);

    // Nothing selected yet: an empty edit box and OK disabled, which is also
    // what stays when the initial folder is not a folder that exists.
    editChanged(edit_->text());
    // Without a folder of its own the chooser opens in the home folder: the
    // working folder is the program's, with its key and mapping.
    const QString initial = initialFolder.empty()
                                ? QDir::homePath()
                                : QDir::cleanPath(QDir::current().absoluteFilePath(
                                      QString::fromStdString(initialFolder)));
    if (QFileInfo(initial).isDir()) {
        const QModelIndex index = model_->index(initial);
        if (index.isValid()) {
            tree_->setCurrentIndex(index);
            tree_->scrollTo(index);  // expands the folders above it
            revealing_ = true;
        }
    }

    // The folders are read in the background and sorted in above the
    // selected one after the window has opened.
    connect(model_, &QFileSystemModel::directoryLoaded, this, &CFolderChooserWnd::revealSoon);
    connect(model_, &QAbstractItemModel::rowsInserted, this, &CFolderChooserWnd::revealSoon);
    connect(model_, &QAbstractItemModel::layoutChanged, this, &CFolderChooserWnd::revealSoon);
    // Until the user moves about in the tree himself. (Expanding and
    // selecting also happen when the tree catches up with the folders read,
    // so only the user's own input counts.)
    tree_->installEventFilter(this);
    tree_->viewport()->installEventFilter(this);
    connect(tree_->verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
            [this] { revealing_ = false; });
}

bool CFolderChooserWnd::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::Wheel:
        case QEvent::KeyPress:
            revealing_ = false;
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, event);
}

void CFolderChooserWnd::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    revealSoon();
}

void CFolderChooserWnd::revealSoon() {
    if (!revealing_ || revealPending_) return;
    revealPending_ = true;
    QTimer::singleShot(0, this, [this] {
        revealPending_ = false;
        if (revealing_) tree_->scrollTo(tree_->currentIndex(), QAbstractItemView::PositionAtCenter);
    });
}

void CFolderChooserWnd::selectionChanged() {
    const QModelIndexList selected = tree_->selectionModel()->selectedRows();
    const QString path = selected.isEmpty() ? QString() : model_->filePath(selected.first());
    // The tree announces its selection again when the folders read in the
    // background are sorted in; that must not undo what the user typed.
    if (treeSelection_ && *treeSelection_ == path) return;
    treeSelection_ = path;
    okButton_->setEnabled(!path.isEmpty());
    edit_->setText(path);
}

void CFolderChooserWnd::editChanged(const QString& text) {
    chooser_.path_ = text.toStdString();
    okButton_->setEnabled(!text.isEmpty());
    // A typed folder that exists is shown in the tree, opened; the edit
    // keeps the text as typed.
    if (!text.startsWith('/') || !QFileInfo(text).isDir()) return;
    const QModelIndex index = model_->index(QDir::cleanPath(text));
    if (!index.isValid() || index == tree_->currentIndex()) return;
    treeSelection_ = model_->filePath(index);
    tree_->setCurrentIndex(index);
    tree_->expand(index);
    tree_->scrollTo(index);
    revealing_ = true;  // and kept in view while the folders around it are read
}

void CFolderChooserWnd::okPressed() {
    if (chooser_.confirm(edit_->text().toStdString())) {
        accept();
    } else {
        edit_->setFocus();
    }
}
