// The folder chooser: the path rules and folder creation, its messages, and
// its window driven through the real modal loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CAnonymizerDlg.h"
#include "CFolderChooser.h"
#include "UiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using ui_testing::ShownMessage;
using ui_testing::TestSeam;

// "@" at the start of a pattern stands for the test's temporary folder.
std::string expand(const std::string& pattern, const TempDir& temp) {
    // Swaps just the leading "@": with a temporary folder /tmp/t, "@/data" becomes "/tmp/t/data"
    // and "@" alone becomes "/tmp/t". Patterns such as "/", "data" and "" come back unchanged; the
    // empty one has to be ruled out before front() is called.
    return !pattern.empty() && pattern.front() == '@' ? temp.str() + pattern.substr(1) : pattern;
}

// This builder and the three after it spell out the chooser's wording exactly, because
// expectMessages compares text, icon and buttons. A change to a message in the chooser has to be
// repeated here.
ShownMessage invalidMessage(const std::string& path) {
    return {QString::fromStdString("The folder:\n\n" + path + "\n\nis invalid. Please reenter."),
            QMessageBox::Warning, QMessageBox::Ok};
}

ShownMessage cannotCreateMessage(const std::string& path) {
    return {QString::fromStdString("The folder:\n\n" + path +
                                   "\n\ncan not be created. Please double check."),
            QMessageBox::Warning, QMessageBox::Ok};
}

ShownMessage createQuestion(const std::string& path) {
    return {QString::fromStdString("The folder:\n\n" + path +
                                   "\n\ndoes not exist. Do you want the folder to be created?"),
            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No};
}

// Quotes the single name in question, not the whole path as the other messages do.
ShownMessage blankQuestion(const std::string& name) {
    return {QString::fromStdString("'" + name + "' starts or ends with a blank. Use it?"),
            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No};
}

// The first name in `path` that starts or ends with a blank or a tab.
std::string firstBlankName(const std::string& path) {
    // Walking an fs::path yields one element per name, with the root "/" as an element of its own.
    // A separator at the end yields an empty last element, so the test for empty has to come
    // before front() and back().
    for (const fs::path& name : fs::path(path)) {
        const std::string text = name.string();
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.back() == ' ' ||
                              text.back() == '\t')) {
            // For "@/ a/b " this answers " a" and leaves "b " unmentioned, matching the rule that
            // the chooser asks once, about the first name.
            return text;
        }
    }
    // Reached when no name has a blank at its edge. The disk is not consulted, so a row expecting
    // a blank question must not have an existing blank name ahead of the new one: for "@/ spaced /
    // x" this would answer " spaced ".
    return {};
}

void expectMessages(const std::vector<ShownMessage>& shown,
                    const std::vector<ShownMessage>& expected) {
    // A fatal failure leaves just this helper, and the calling test goes on. It has to stand
    // before the loop, which indexes both lists by the size of the first.
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].text.toStdString(), expected[i].text.toStdString()) << "message " << i;
        EXPECT_EQ(shown[i].icon, expected[i].icon) << "message " << i;
        EXPECT_EQ(shown[i].buttons, expected[i].buttons) << "message " << i;
    }
}

// The messages a path is expected to raise, in the order they appear. Paired with a path,
// messagesFor turns a value into the full list, so the tables need not repeat any message text.
enum class Shows {
    Nothing,
    Invalid,
    CannotCreate,
    Question,
    QuestionThenCannotCreate,
    Blank,  // the question about the first name with a blank at its edge
    BlankThenQuestion,
};

// `path` has to be the expanded path exactly as it was handed to the chooser, doubled or trailing
// separators included, since the messages quote it that way.
std::vector<ShownMessage> messagesFor(Shows shows, const std::string& path) {
    switch (shows) {
        case Shows::Nothing:
            return {};
        case Shows::Invalid:
            return {invalidMessage(path)};
        case Shows::CannotCreate:
            return {cannotCreateMessage(path)};
        case Shows::Question:
            return {createQuestion(path)};
        case Shows::QuestionThenCannotCreate:
            return {createQuestion(path), cannotCreateMessage(path)};
        case Shows::Blank:
            return {blankQuestion(firstBlankName(path))};
        case Shows::BlankThenQuestion:
            // The blank question comes first; answering No to it ends the matter, which is why
            // Shows::Blank has no creation question behind it.
            return {blankQuestion(firstBlankName(path)), createQuestion(path)};
    }
    // The switch has no default, so a compiler can warn when a new enumerator is left out; this
    // line covers a value outside the enumeration.
    return {};
}

// One row of the path table: a path, the two results expected for it, the messages shown on the
// way and the state of the disk afterwards.
struct PathCase {
    const char* what;
    // "@" is the temporary folder, which holds the folders "data", "scan:1"
    // and " spaced " and the file "file"
    std::string path;
    // 0 when the path is acceptable, 1 when it is invalid. The check alone does not foresee a
    // creation that fails: "@/file/sub" has 0 here but 2 in `validated`.
    int checked;     // makeFolder(path, true)
    bool answerYes;  // the answer to every question
    // 0 when the path is accepted, 1 when it is invalid, 2 when the creation failed and -1 when a
    // question was answered with No.
    int validated;   // validateFolder(path)
    Shows shows;
    // Patterns for expand(). Those in existAfter must be folders at the end, while those in
    // absentAfter must not exist in any form.
    std::vector<std::string> existAfter;
    std::vector<std::string> absentAfter;
};

// GoogleTest finds this through the namespace of PathCase, so the two have to stay together.
// Without it a failing row would be printed as raw bytes instead of its description.
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.what; }

// A name of `count` two-byte characters ("é"), behind `prefix`.
std::string wideName(const std::string& prefix, int count) {
    // Each "é" adds two bytes, so wideName("x", 127) is 1 + 2 * 127 = 255 bytes long and
    // wideName("", 128) is 256. That sets the last allowed length beside the first refused one,
    // and shows that bytes are counted rather than characters.
    std::string name = prefix;
    for (int i = 0; i < count; ++i) name += "\xC3\xA9";
    return name;
}

// A path that exists already passes whatever its names are: "@/data/.." gives 0, while
// "@/data/../new", which still needs a folder made, gives 1. The descriptions also become test
// names, so they must stay different from one another once everything but letters and digits is
// dropped.
const PathCase pathCases[] = {
    {"root", "/", 0, true, 0, Shows::Nothing, {"/"}, {}},
    {"existing folder", "@/data", 0, true, 0, Shows::Nothing, {}, {}},
    {"existing file", "@/file", 0, true, 0, Shows::Nothing, {}, {}},
    // Names of other systems' shares are folder names here like any other.
    {"existing colon", "@/scan:1", 0, true, 0, Shows::Nothing, {}, {}},
    {"asterisk", "@/data/a*b", 0, true, 0, Shows::Question, {"@/data/a*b"}, {}},
    {"colon", "@/data/a:b", 0, true, 0, Shows::Question, {"@/data/a:b"}, {}},
    {"backslash", "@/data/a\\b", 0, true, 0, Shows::Question, {"@/data/a\\b"}, {}},
    {"question mark", "@/new?", 0, true, 0, Shows::Question, {"@/new?"}, {}},
    // A blank at the edge of a new name is asked about before the creation.
    {"leading blank", "@/ new", 0, true, 0, Shows::BlankThenQuestion, {"@/ new"}, {}},
    {"trailing blank, Yes", "@/new ", 0, true, 0, Shows::BlankThenQuestion, {"@/new "}, {}},
    {"trailing blank, No", "@/new ", 0, false, -1, Shows::Blank, {}, {"@/new "}},
    {"leading tab", "@/\tnew", 0, true, 0, Shows::BlankThenQuestion, {"@/\tnew"}, {}},
    // Asked once, about the first one.
    {"blanks in two new names", "@/ a/b ", 0, true, 0, Shows::BlankThenQuestion, {"@/ a/b "}, {}},
    // Only the names still to be made are asked about.
    {"new name under an existing blank one",
     "@/ spaced /new",
     0,
     true,
     0,
     Shows::Question,
     {"@/ spaced /new"},
     {}},
    {"existing blank name", "@/ spaced ", 0, true, 0, Shows::Nothing, {}, {}},
    // Points at the edges are names like others; "." and ".." are not.
    {"leading point", "@/.new", 0, true, 0, Shows::Question, {"@/.new"}, {}},
    {"trailing point", "@/new.", 0, true, 0, Shows::Question, {"@/new."}, {}},
    {"parent folder name", "@/data/../new", 1, true, 1, Shows::Invalid, {}, {"@/new"}},
    {"current folder name", "@/new/./deep", 1, true, 1, Shows::Invalid, {}, {"@/new"}},
    {"existing through the parent", "@/data/..", 0, true, 0, Shows::Nothing, {}, {}},
    // Repeated and trailing separators are left out.
    {"two separators", "@/new//deep", 0, true, 0, Shows::Question, {"@/new/deep"}, {}},
    {"trailing separator", "@/new/", 0, true, 0, Shows::Question, {"@/new"}, {}},
    {"existing, trailing separator", "@/data//", 0, true, 0, Shows::Nothing, {}, {}},
    {"invalid after new ones", "@/new/deep/..", 1, true, 1, Shows::Invalid, {}, {"@/new"}},
    // At most 255 bytes a name, counted in UTF-8.
    {"name of 255 bytes",
     "@/" + wideName("x", 127),
     0,
     true,
     0,
     Shows::Question,
     {"@/" + wideName("x", 127)},
     {}},
    {"name of 256 bytes", "@/new/" + wideName("", 128), 1, true, 1, Shows::Invalid, {}, {"@/new"}},
    {"relative", "data", 1, true, 1, Shows::Invalid, {}, {}},
    {"empty", "", 1, true, 1, Shows::Invalid, {}, {}},
    // The separators at the start are one: "/server/share", not made.
    {"network share", "//server/share", 0, false, -1, Shows::Question, {}, {"/server"}},
    {"file in the way", "@/file/sub", 0, true, 2, Shows::QuestionThenCannotCreate, {}, {}},
    {"three new levels, Yes",
     "@/data/new/deeper/deepest",
     0,
     true,
     0,
     Shows::Question,
     {"@/data/new", "@/data/new/deeper", "@/data/new/deeper/deepest"},
     {}},
    {"three new levels, No",
     "@/data/new/deeper/deepest",
     0,
     false,
     -1,
     Shows::Question,
     {},
     {"@/data/new"}},
};

class FolderPaths : public ::testing::TestWithParam<PathCase> {};

// Each row runs as a test of its own in a fresh temporary folder, so the rows can create the same
// names without meeting each other's leftovers.
TEST_P(FolderPaths, CheckValidateAndCreate) {
    const PathCase& c = GetParam();
    TempDir temp;
    fs::create_directory(temp / "data");
    fs::create_directory(temp / "scan:1");
    fs::create_directory(temp / " spaced ");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the chooser looks at it.
    std::ofstream(temp / "file") << "x";
    const std::string path = expand(c.path, temp);

    // The check runs first and must leave the disk alone. If it created the folder, validateFolder
    // would find it in place and ask nothing, and the comparison of messages below would fail.
    EXPECT_EQ(CFolderChooser::makeFolder(path, true), c.checked);
    TestSeam seam;
    // The answer is replaced just for the No rows; the Yes rows rely on the seam's own answer
    // letting the creation go ahead. One answer serves both questions of a row.
    if (!c.answerYes) seam.answer = [](const ShownMessage&) { return QMessageBox::No; };
    CFolderChooser chooser("title", "prompt", "", nullptr, seam);
    EXPECT_EQ(chooser.validateFolder(path), c.validated);
    expectMessages(seam.messages, messagesFor(c.shows, path));
    for (const std::string& folder : c.existAfter) {
        EXPECT_TRUE(fs::is_directory(expand(folder, temp))) << folder;
    }
    for (const std::string& absent : c.absentAfter) {
        EXPECT_FALSE(fs::exists(expand(absent, temp))) << absent;
    }
    EXPECT_TRUE(fs::is_regular_file(temp / "file"));  // never replaced by a folder
}

INSTANTIATE_TEST_SUITE_P(Paths, FolderPaths, ::testing::ValuesIn(pathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             // Test names may not hold blanks or punctuation, so "trailing blank,
                             // Yes" becomes "trailingblankYes". Two rows that shrink to the same
                             // name would be refused by GoogleTest as duplicates.
                             std::string name;
                             for (const char c : std::string(info.param.what)) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold for bytes above 127.
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

// The names this system allows: blanks and points at the edges and the
// characters other systems refuse are names as well.
TEST(FolderNames, ValidNames) {
    // The explicit length in std::string("a\0b", 3) keeps the zero byte inside the name. Built
    // from the literal alone, the string would end at that byte and be the valid name "a".
    const struct {
        std::string name;
        bool valid;
    } names[] = {
        {"data", true},
        {"a b", true},
        {"a.b", true},
        {"x", true},
        {"caf\xC3\xA9", true},
        {" a", true},
        {"a\t", true},
        {".a", true},
        {"a.", true},
        {"...", true},
        {"a\"b*c:d<e>f?g\\h|", true},
        {std::string(255, 'x'), true},
        {"x" + wideName("", 127), true},  // 255 bytes
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'x'), false},
        {wideName("", 128), false},  // 128 characters, 256 bytes
    };
    for (const auto& n : names) {
        EXPECT_EQ(CFolderChooser::isValidFolderName(n.name), n.valid) << '"' << n.name << '"';
    }
}

// In these paths "made" stands ahead of the name that is refused. Names checked one by one while
// creating would leave "made" behind, so its absence shows that the whole path is checked before
// the first folder is made.
TEST(FolderCreation, CreatesNothingForAnInvalidPath) {
    TempDir temp;
    for (const std::string& tail :
         {std::string("/made/.."), std::string("/made/./x"), "/made/x/" + std::string(256, 'x')}) {
        EXPECT_EQ(CFolderChooser::makeFolder(temp.str() + tail, false), 1) << tail;
        EXPECT_FALSE(fs::exists(temp / "made")) << tail;
    }
    // The root has no names to check and nothing to create, so a real creation call also succeeds
    // at once.
    EXPECT_EQ(CFolderChooser::makeFolder("/", false), 0);
}

// Without the right to write, creation stops at the first folder it cannot
// make; the folders made before it stay.
TEST(FolderCreation, ReadOnlyParentCannotBeCreated) {
    TempDir temp;
    // Everyone may enter the temporary folder and write into "open";
    // "locked" is read-only for anyone but root.
    fs::permissions(temp.path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::create_directory(temp / "open");
    // Set explicitly because the mode given at creation is cut down by the umask of the test
    // process, which could take away the write permission for others.
    fs::permissions(temp / "open", fs::perms::all);
    fs::create_directory(temp / "locked");
    fs::permissions(temp / "locked", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);

    const struct {
        const char* what;
        std::string path;
        // With 0222 the write bits are removed from each new folder: 0777 becomes 0555. So "new"
        // can be made inside "open", but "deeper" can no longer be made inside "new".
        mode_t umask;  // the mode of the folders the chooser makes
        std::vector<std::string> existAfter;
        std::vector<std::string> absentAfter;
    } cases[] = {
        {"existing read-only folder", "@/locked/new/deeper", 022, {}, {"@/locked/new"}},
        // Folders made read-only: the first one is made, the next cannot be.
        {"made read-only",
         "@/open/new/deeper/deepest",
         0222,
         {"@/open/new"},
         {"@/open/new/deeper"}},
    };
    for (const auto& c : cases) {
        const std::string path = expand(c.path, temp);
        // Root passes over permission bits and could create these folders, so both calls run
        // through runUnprivileged. The check comes first and still answers 0, as it looks at the
        // path and not at the rights; the creation that follows has to answer 2.
        EXPECT_TRUE(testing_support::runUnprivileged([&] {
            ::umask(c.umask);
            return CFolderChooser::makeFolder(path, true) == 0 &&
                   CFolderChooser::makeFolder(path, false) == 2;
        })) << c.what;
        for (const std::string& folder : c.existAfter) {
            EXPECT_TRUE(fs::is_directory(expand(folder, temp))) << c.what << ": " << folder;
        }
        for (const std::string& absent : c.absentAfter) {
            EXPECT_FALSE(fs::exists(expand(absent, temp))) << c.what << ": " << absent;
        }
    }
}

// The chooser's window, found by its control numbers.
struct Window {
    // A control that is missing or of another type is found as null, so complete() has to hold
    // before treePath() or type() is used. The dialog is held by reference and has to outlive this
    // object.
    explicit Window(QDialog& dialog)
        : dialog(dialog),
          edit(dialog.findChild<QLineEdit*>("14148")),
          tree(dialog.findChild<QTreeView*>("14145")),
          ok(dialog.findChild<QPushButton*>("1")),
          cancel(dialog.findChild<QPushButton*>("2")) {}
    bool complete() const { return edit && tree && ok && cancel; }
    // Answers an empty string both when the tree has no current item and when its model is not a
    // file system model.
    std::string treePath() const {
        auto* model = qobject_cast<QFileSystemModel*>(tree->model());
        return model ? model->filePath(tree->currentIndex()).toStdString() : std::string();
    }
    // Real key events are sent, so the chooser sees the text grow by one character at a time, and
    // each half-typed path that happens to be a folder can move the tree. Ctrl+A first selects the
    // old text, so the first key replaces it.
    void type(const std::string& text) const {
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        // Clicking through an empty string sends no keys and would leave the selected old text in
        // place; Backspace deletes it.
        if (text.empty()) {
            QTest::keyClick(edit, Qt::Key_Backspace);
        } else {
            QTest::keyClicks(edit, QString::fromStdString(text));
        }
    }

    QDialog& dialog;
    QLineEdit* edit;
    QTreeView* tree;
    QPushButton* ok;
    QPushButton* cancel;
};

// Opens the chooser's real window and runs `drive` on it while it is open;
// a window that `drive` leaves open is cancelled. Answers DoModal's result.
int runChooser(CFolderChooser& chooser, TestSeam& seam,
               const std::function<void(const Window&)>& drive) {
    // The handler is called with the chooser's window inside DoModal, so it has to be in place
    // before that call. It takes over the running of the window, and its result becomes what
    // DoModal sees.
    seam.onExec = [&](QDialog& dialog) {
        return ui_testing::execWith(dialog, [&] {
            const Window window(dialog);
            // Not a fatal check, because leaving here early would skip the reject() below and the
            // modal loop would go on with nobody to end it.
            EXPECT_TRUE(window.complete());
            // Focus and key handling depend on an active window, so `drive` must not start before
            // this.
            EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
            if (window.complete()) drive(window);
            // Also ends the window when a fatal check made `drive` return early. A test that
            // leaves the window open therefore gets -1 from DoModal.
            if (dialog.isVisible()) dialog.reject();
        });
    };
    return chooser.DoModal();
}

TEST(FolderChooserWindow, ShowsTitlePromptEditAboveTree) {
    TempDir temp;
    TestSeam seam;
    CFolderChooser chooser("Obscurion - Input folder", "Choose a directory to scan", temp.str(),
                           nullptr, seam);
    runChooser(chooser, seam, [](const Window& w) {
        EXPECT_EQ(w.dialog.windowTitle(), "Obscurion - Input folder");
        EXPECT_FALSE(w.dialog.windowFlags() & Qt::FramelessWindowHint);
        const QList<QLabel*> labels = w.dialog.findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels.first()->text(), "Choose a directory to scan");
        // Strictly less, so label, edit box, tree and buttons stand one below the other without
        // overlapping.
        EXPECT_LT(labels.first()->geometry().bottom(), w.edit->geometry().top());
        EXPECT_LT(w.edit->geometry().bottom(), w.tree->geometry().top());
        EXPECT_LT(w.tree->geometry().bottom(), w.ok->geometry().top());
        EXPECT_TRUE(w.ok->isDefault());
        EXPECT_EQ(w.ok->text(), "OK");
        EXPECT_EQ(w.cancel->text(), "Cancel");
    });
    EXPECT_EQ(seam.shownDialogs, std::vector<QString>{"CFolderChooserWnd"});
}

TEST(FolderChooserWindow, OpensAtTheInitialFolder) {
    TempDir temp;
    fs::create_directories(temp / "a" / "b");
    std::ofstream(temp / "file") << "x";
    ui_testing::WorkingDirectory cwd;
    fs::create_directory(cwd.path() / "here");
    // The row "here" is relative and has to come out as a full path, so the expected value is
    // built from the folder the process really is in.
    const std::string current = fs::current_path().string();
    // Without a folder it opens in the home folder, not in the working
    // folder, which holds the program's files.
    const std::string home = QDir::homePath().toStdString();
    const struct {
        std::string initial;
        std::string selected;  // "" when nothing can be selected
    } cases[] = {
        {"", home},        {"@/a/b", "@/a/b"}, {"@/a/b/", "@/a/b"}, {"here", current + "/here"},
        {"@/missing", ""}, {"@/file", ""},
    };
    for (const auto& c : cases) {
        TestSeam seam;
        CFolderChooser chooser("t", "p", expand(c.initial, temp), nullptr, seam);
        const std::string selected = expand(c.selected, temp);
        EXPECT_EQ(runChooser(chooser, seam,
                             [&](const Window& w) {
                                 EXPECT_EQ(w.edit->text().toStdString(), selected);
                                 EXPECT_EQ(w.treePath(), selected);
                                 // OK follows the selection: for "@/missing" and "@/file" nothing
                                 // is selected, the edit box is empty and there is nothing to
                                 // confirm.
                                 EXPECT_EQ(w.ok->isEnabled(), !selected.empty());
                             }),
                  -1)
            << c.initial;
        // Cancelled: the path holds the edit box's last text.
        EXPECT_EQ(chooser.getPath(), selected) << c.initial;
    }
}

// The folders beside the initial one are read after the window has opened
// and sorted in above it; the initial folder stays in view.
TEST(FolderChooserWindow, KeepsTheInitialFolderInView) {
    TempDir temp;
    constexpr int siblings = 60;
    // The names run from "f100" to "f159". They sort ahead of "zz", so once they are read "zz" has
    // exactly 60 rows above it.
    for (int i = 0; i < siblings; ++i) fs::create_directory(temp / ("f" + std::to_string(100 + i)));
    fs::create_directories(temp / "zz" / "b");
    TestSeam seam;
    CFolderChooser chooser("t", "p", (temp / "zz" / "b").string(), nullptr, seam);
    runChooser(chooser, seam, [&](const Window& w) {
        auto* model = qobject_cast<QFileSystemModel*>(w.tree->model());
        ASSERT_NE(model, nullptr);
        const QString zz = QString::fromStdString((temp / "zz").string());
        // QFileSystemModel reads folders in the background, so the row of "zz" starts lower and
        // reaches 60 when the last sibling has been sorted in. Looking at the view earlier would
        // miss the shift that pushes the initial folder down.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return model->index(zz).row() == siblings; }));  // read and sorted
        // Scrolling may follow the sorting with a delay, hence a second wait. The item's whole
        // rectangle has to lie in the viewport, not just a part of it.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return w.tree->viewport()->rect().contains(w.tree->visualRect(w.tree->currentIndex()));
        }));
        EXPECT_EQ(w.treePath(), (temp / "zz" / "b").string());
    });
}

TEST(FolderChooserWindow, EditFollowsTheTree) {
    TempDir temp;
    fs::create_directories(temp / "a" / "b");
    TestSeam seam;
    CFolderChooser chooser("t", "p", (temp / "a" / "b").string(), nullptr, seam);
    runChooser(chooser, seam, [&](const Window& w) {
        EXPECT_EQ(w.edit->text().toStdString(), (temp / "a" / "b").string());
        QTest::keyClick(w.tree, Qt::Key_Left);  // to the parent folder
        // Read straight after the key press, so the edit box has to be updated while the key is
        // being handled.
        EXPECT_EQ(w.edit->text().toStdString(), (temp / "a").string());
        EXPECT_TRUE(w.ok->isEnabled());

        // No item selected: no path, OK disabled; typing enables OK again.
        w.tree->selectionModel()->clearSelection();
        // clearSelection() leaves the tree's current item as it was. The edit box must therefore
        // follow the selection, or it would still show the folder "a".
        EXPECT_EQ(w.edit->text(), "");
        EXPECT_FALSE(w.ok->isEnabled());
        // The path need not exist: text in the edit box is enough to enable OK, and whether the
        // path will do is decided on confirmation.
        w.type("/x");
        EXPECT_TRUE(w.ok->isEnabled());
        w.type("");
        EXPECT_FALSE(w.ok->isEnabled());
        QTest::keyClick(w.edit, Qt::Key_Return);  // OK disabled: nothing happens
        EXPECT_TRUE(w.dialog.isVisible());
        EXPECT_TRUE(seam.messages.empty());
    });
}

// A folder typed into the edit box is selected and opened in the tree; the
// edit box keeps the text as typed, and what is not a folder leaves the tree.
TEST(FolderChooserWindow, ATypedFolderMovesTheTree) {
    TempDir temp;
    fs::create_directories(temp / "a" / "b" / "c");
    fs::create_directories(temp / "x" / "y");
    std::ofstream(temp / "file") << "x";
    TestSeam seam;
    CFolderChooser chooser("t", "p", (temp / "x" / "y").string(), nullptr, seam);
    runChooser(chooser, seam, [&](const Window& w) {
        auto* model = qobject_cast<QFileSystemModel*>(w.tree->model());
        ASSERT_NE(model, nullptr);
        // The steps share one window, and typing passes through the shorter paths on the way. For
        // "@/file" the text is "@/" at one point, which moves the tree to the temporary folder;
        // "@/f" and what follows are no folders, so the tree stays there. In the same way
        // "@/a/b/missing" leaves it at "@/a/b".
        const struct {
            std::string typed;
            std::string tree;  // the folder the tree shows then
        } steps[] = {
            {"@/a/b", "@/a/b"}, {"@/a/b/", "@/a/b"},    {"@/a/b/missing", "@/a/b"},
            {"@/file", "@"},    {"@/a/b/c", "@/a/b/c"}, {"@/x", "@/x"},
        };
        for (const auto& step : steps) {
            const std::string typed = expand(step.typed, temp);
            const std::string tree = expand(step.tree, temp);
            w.type(typed);
            // Moving the tree normally rewrites the edit box, but not while typing: "@/a/b/" must
            // keep its last separator although the tree's own path has none.
            EXPECT_EQ(w.edit->text().toStdString(), typed);
            EXPECT_EQ(w.treePath(), tree) << typed;
            const QModelIndex index = model->index(QString::fromStdString(tree));
            EXPECT_TRUE(w.tree->isExpanded(index)) << typed;
            // Exactly one row is selected and it is the current one, so folders passed through
            // while typing do not stay selected.
            EXPECT_EQ(w.tree->selectionModel()->selectedRows(),
                      QModelIndexList{w.tree->currentIndex()})
                << typed;
            // The view may scroll after the key events are done, so this is waited for rather than
            // read once.
            EXPECT_TRUE(QTest::qWaitFor([&] {
                return w.tree->viewport()->rect().contains(w.tree->visualRect(index));
            })) << typed;
        }
        // OK takes the typed path.
        w.type(expand("@/a/b/", temp));
        QTest::mouseClick(w.ok, Qt::LeftButton);
    });
    // The separator at the end of the typed "@/a/b/" is gone from the answer.
    EXPECT_EQ(chooser.getPath(), (temp / "a" / "b").string());
    EXPECT_TRUE(seam.messages.empty());
}

// A typed path is confirmed as typed, whatever the tree shows, without the
// separators at its end.
TEST(FolderChooserWindow, ConfirmsTheTypedPath) {
    const struct {
        const char* what;
        std::string typed;
        bool byReturn;  // Return in the edit box rather than a click on OK
        Shows shows;
        // Separators are cut at the end and nowhere else: "@/new//deep//" gives "@/new//deep". For
        // "//" one has to remain, as the root would otherwise turn into an empty path.
        std::string chosen;  // what getPath() answers then
    } cases[] = {
        {"existing", "@/other", false, Shows::Nothing, "@/other"},
        {"existing, Return", "@/other", true, Shows::Nothing, "@/other"},
        {"created", "@/new/deep", false, Shows::Question, "@/new/deep"},
        {"existing, trailing separator", "@/other/", false, Shows::Nothing, "@/other"},
        {"created, trailing separators", "@/new//deep//", false, Shows::Question, "@/new//deep"},
        {"root", "/", false, Shows::Nothing, "/"},
        {"root, two separators", "//", false, Shows::Nothing, "/"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        fs::create_directory(temp / "start");
        fs::create_directory(temp / "other");
        const std::string typed = expand(c.typed, temp);
        TestSeam seam;
        // Opened at "start", which no row expects, so a right answer cannot come from the folder
        // selected at the beginning.
        CFolderChooser chooser("t", "p", (temp / "start").string(), nullptr, seam);
        EXPECT_EQ(runChooser(chooser, seam,
                             [&](const Window& w) {
                                 w.type(typed);
                                 // The tree follows; the edit keeps the text as typed.
                                 EXPECT_EQ(w.edit->text().toStdString(), typed);
                                 if (c.byReturn) {
                                     QTest::keyClick(w.edit, Qt::Key_Return);
                                 } else {
                                     QTest::mouseClick(w.ok, Qt::LeftButton);
                                 }
                             }),
                  1)
            << c.what;
        EXPECT_EQ(chooser.getPath(), expand(c.chosen, temp)) << c.what;
        // Works with the typed text as it stands, since the file system takes repeated separators
        // as one.
        EXPECT_TRUE(fs::is_directory(typed)) << c.what;
        // The creation question quotes the path with the separators at its end, as typed, although
        // getPath() answers it without them.
        expectMessages(seam.messages, messagesFor(c.shows, typed));
    }
}

// A path that does not pass keeps the window open with the focus in the edit box.
TEST(FolderChooserWindow, RefusedPathKeepsTheWindowOpen) {
    const struct {
        const char* what;
        std::string typed;
        bool answerYes;
        Shows shows;
    } cases[] = {
        {"invalid", "@/new/..", true, Shows::Invalid},
        {"relative", "relative", true, Shows::Invalid},
        {"declined", "@/new", false, Shows::Question},
        {"blank declined", "@/new ", false, Shows::Blank},
        {"cannot be created", "@/file/sub", true, Shows::QuestionThenCannotCreate},
    };
    for (const auto& c : cases) {
        TempDir temp;
        std::ofstream(temp / "file") << "x";
        const std::string typed = expand(c.typed, temp);
        TestSeam seam;
        if (!c.answerYes) seam.answer = [](const ShownMessage&) { return QMessageBox::No; };
        CFolderChooser chooser("t", "p", temp.str(), nullptr, seam);
        EXPECT_EQ(runChooser(chooser, seam,
                             [&](const Window& w) {
                                 w.type(typed);
                                 // Focus is first moved away from the edit box. Otherwise the
                                 // check after the click would pass even if the chooser never set
                                 // the focus back.
                                 w.tree->setFocus();
                                 EXPECT_TRUE(QTest::qWaitFor([&] { return w.tree->hasFocus(); }));
                                 QTest::mouseClick(w.ok, Qt::LeftButton);
                                 EXPECT_TRUE(w.dialog.isVisible()) << c.what;
                                 EXPECT_TRUE(w.edit->hasFocus()) << c.what;
                                 // The refused text stays for the user to correct. The window is
                                 // still open at this point, so the -1 expected below comes from
                                 // runChooser cancelling it.
                                 EXPECT_EQ(w.edit->text().toStdString(), typed);
                             }),
                  -1)
            << c.what;
        expectMessages(seam.messages, messagesFor(c.shows, typed));
        // Covers the rows that name a new folder: "@/new/.." is refused before "new" is made, and
        // the declined ones must not create anything either.
        EXPECT_FALSE(fs::exists(temp / "new")) << c.what;
        EXPECT_FALSE(fs::exists(temp / "new ")) << c.what;
    }
}

TEST(FolderChooserWindow, CancelAnswersMinusOne) {
    // The button, the Escape key and the window's close request have to end alike.
    const std::function<void(const Window&)> ways[] = {
        [](const Window& w) { QTest::mouseClick(w.cancel, Qt::LeftButton); },
        [](const Window& w) { QTest::keyClick(w.edit, Qt::Key_Escape); },
        [](const Window& w) { w.dialog.close(); },
    };
    for (const auto& cancel : ways) {
        TempDir temp;
        TestSeam seam;
        CFolderChooser chooser("t", "p", temp.str(), nullptr, seam);
        // Taken inside the callback, before runChooser cancels a window that is still open. The -1
        // alone would not show whether `cancel` or that fallback closed it.
        bool closed = false;
        EXPECT_EQ(runChooser(chooser, seam,
                             [&](const Window& w) {
                                 // A folder still to be made is typed in, so a way out that
                                 // confirmed by mistake would show up as a question and a new
                                 // folder.
                                 w.type(temp.str() + "/new");
                                 cancel(w);
                                 closed = !w.dialog.isVisible();
                             }),
                  -1);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(fs::exists(temp / "new"));
        EXPECT_TRUE(seam.messages.empty());
    }
}

// The main dialog's input path changes only when the chooser confirms.
TEST(FolderChooserWindow, MainDialogKeepsItsPathOnCancel) {
    ui_testing::WorkingDirectory cwd;
    fs::create_directory(cwd.path() / "before");
    fs::create_directory(cwd.path() / "chosen");
    const std::string before = (cwd.path() / "before").string();
    const std::string chosen = (cwd.path() / "chosen").string();
    // Both passes type the same path and differ in the button alone, so the cancelled one shows
    // that typed text is dropped.
    for (const bool confirm : {false, true}) {
        TestSeam seam;
        CAnonymizerDlg dialog(seam);
        auto* input = dialog.findChild<QLineEdit*>("1001");
        auto* browse = dialog.findChild<QPushButton*>("1002");
        ASSERT_TRUE(input && browse);
        input->setText(QString::fromStdString(before));
        dialog.show();
        std::string opened;
        // Set directly instead of through runChooser, because here the main dialog makes the
        // chooser and opens it when the browse button is clicked.
        seam.onExec = [&](QDialog& window) {
            return ui_testing::execWith(window, [&] {
                const Window w(window);
                ASSERT_TRUE(w.complete());
                opened = w.edit->text().toStdString();
                w.type(chosen);
                QTest::mouseClick(confirm ? w.ok : w.cancel, Qt::LeftButton);
                if (window.isVisible()) window.reject();
            });
        };
        // The click returns after the modal loop has ended, so `opened` is filled and the input
        // field has its final text by the next line.
        QTest::mouseClick(browse, Qt::LeftButton);
        EXPECT_EQ(opened, before);
        EXPECT_EQ(input->text().toStdString(), confirm ? chosen : before) << confirm;
        // Hidden rather than closed, since a close request to the main window opens the options
        // dialog and leaves the window visible.
        dialog.hide();
    }
}

}  // namespace
