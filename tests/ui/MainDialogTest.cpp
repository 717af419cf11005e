// The main window: its first start, the data exchange and its limits, the
// commands (Start, the write-input-to-output rule, the keys, the menu), the
// saving of config.dat, and whole runs through the progress dialog.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "CAboutBox.h"
#include "CAnonymizerDlg.h"
#include "CProgressDlg.h"
#include "OptionDialog.h"
#include "SettingsFile.h"
#include "UiTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace ui_testing;

// Controls are found by object name, which is their numeric id written in decimal:
// control<QLineEdit>(dialog, 1001) searches all descendants for a QLineEdit named "1001". A
// missing id and a widget of another class both give null and a recorded failure that prints the
// id. EXPECT does not end the test, and most callers dereference the result at once, so that
// printed id is the clue when a test then breaks off.
template <typename Control>
Control* control(const QWidget& dialog, int id) {
    auto* found = dialog.findChild<Control*>(QString::number(id));
    EXPECT_NE(found, nullptr) << id;
    return found;
}

QLineEdit* edit(const QWidget& dialog, int id) { return control<QLineEdit>(dialog, id); }
QCheckBox* check(const QWidget& dialog, int id) { return control<QCheckBox>(dialog, id); }
QPushButton* button(const QWidget& dialog, int id) { return control<QPushButton>(dialog, id); }

void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

void setPath(const QWidget& dialog, int id, const fs::path& path) {
    edit(dialog, id)->setText(QString::fromStdString(path.string()));
}

// The working folder's "in" as the input, its "out" as the output.
void setInAndOut(const QWidget& dialog, const fs::path& cwd) {
    setPath(dialog, 1001, cwd / "in");
    setPath(dialog, 1014, cwd / "out");
}

// ASSERT_TRUE needs a function returning void and leaves just this helper: after a failed save the
// test is marked failed but its caller runs on. The name is relative, so a WorkingDirectory must
// exist first, and the file must be written before the dialog that is to start from it is
// constructed.
void saveConfig(const Settings& settings) { ASSERT_TRUE(saveSettings(settings, "config.dat").ok); }

// EXPECT is used because ASSERT cannot return from a function with a value. A failed load is
// therefore recorded and the settings come back as the loader left them.
Settings loadConfig() {
    Settings settings;
    EXPECT_TRUE(loadSettings(settings, "config.dat", false).ok);
    return settings;
}

// Runs the progress dialog for real when Start opens it, recording the
// texts it shows.
void runProgressForReal(TestSeam& seam, std::vector<QString>& shownTexts) {
    // The vector is captured by reference and must outlive the runs made through this seam. The
    // Rejected constant is cast to int because a lambda with a deduced return type needs the same
    // type in both returns, and exec() gives int.
    seam.onExec = [&shownTexts](QDialog& dialog) {
        auto* progress = qobject_cast<CProgressDlg*>(&dialog);
        if (!progress) return int(QDialog::Rejected);
        // The connection is made before exec(), so the first text of a run is caught as well. It
        // has no receiver object, so the lambda is called directly in the emitting thread and the
        // connection lasts until the progress dialog is destroyed.
        QObject::connect(progress, &CProgressDlg::infoTextShown,
                         [&shownTexts](const QString& text) { shownTexts.push_back(text); });
        return progress->exec();
    };
}

// A seam that runs the progress dialog for real, with the texts it showed.
struct RealRunSeam : TestSeam {
    std::vector<QString> shown;
    RealRunSeam() { runProgressForReal(*this, shown); }
};

// Answers a Yes/No question with Yes or No, any other box with Ok.
void answerQuestions(TestSeam& seam, bool yes) {
    seam.answer = [yes](const ShownMessage& m) {
        if (!(m.buttons & QMessageBox::Yes)) return QMessageBox::Ok;
        return yes ? QMessageBox::Yes : QMessageBox::No;
    };
}

TEST(MainDialog, FirstStartShowsTheDefaultsAndLeavesA89ByteConfigDat) {
    WorkingDirectory cwd;
    TestSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        EXPECT_EQ(dialog.windowTitle(), "Obscurion");
        EXPECT_EQ(edit(dialog, 1001)->text(), "");
        EXPECT_EQ(edit(dialog, 1014)->text(), "");
        EXPECT_EQ(edit(dialog, 1004)->text(), "Anonymized");
        EXPECT_EQ(edit(dialog, 1007)->text(), "0000001");
        for (int id : {1016, 1017, 1018}) EXPECT_FALSE(check(dialog, id)->isChecked()) << id;
        EXPECT_TRUE(check(dialog, 1026)->isChecked());
        EXPECT_TRUE(edit(dialog, 1014)->isEnabled());
        EXPECT_FALSE(dialog.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(dialog.log().fileName(), "Obscurion.log");
        EXPECT_EQ(dialog.log().level(), 0);
        EXPECT_TRUE(fs::exists("config.dat"));  // created empty at start-up
        dialog.show();
        // The input field has the focus; Enter there does not end the
        // program, Enter on the close button does.
        EXPECT_EQ(dialog.focusWidget(), edit(dialog, 1001));
        QTest::keyClick(edit(dialog, 1001), Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(seam.shownDialogs.empty());  // nor does it press another button
        button(dialog, 1)->setFocus();
        QTest::keyClick(button(dialog, 1), Qt::Key_Return);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
    }
    EXPECT_EQ(fs::file_size("config.dat"), 89u);
    EXPECT_EQ(loadConfig(), Settings{});
    EXPECT_TRUE(seam.messages.empty());
}

// Three windows in turn stand for three program starts sharing one folder. endSession() serves as
// the way to save without touching a control, and the next window shows what was really stored.
TEST(MainDialog, TheProfileSwitchIsKeptInItsOwnFileOnceSwitchedOn) {
    WorkingDirectory cwd;
    TestSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        dialog.endSession();
    }
    // With the switch at its default of 0 no second file appears, so a user who never sets it
    // keeps config.dat alone.
    EXPECT_FALSE(fs::exists("obscurion.conf"));  // never switched on: config.dat alone
    {
        CAnonymizerDlg dialog(seam);
        EXPECT_EQ(dialog.runExtendedValues().basicProfile, 0);
        // extendedSettings() gives access to the dialog's own values, so this assignment changes
        // what endSession() will save. The size check below shows that the switch adds nothing to
        // the 89 bytes of config.dat.
        dialog.extendedSettings().basicProfile = 1;  // as the options dialog's OK does
        dialog.endSession();
    }
    ASSERT_TRUE(fs::exists("obscurion.conf"));
    EXPECT_EQ(fs::file_size("config.dat"), 89u);
    {
        CAnonymizerDlg dialog(seam);
        EXPECT_EQ(dialog.runExtendedValues().basicProfile, 1);
    }
    EXPECT_TRUE(seam.messages.empty());
}

TEST(MainDialog, TheKeyedCheckBoxBesideIncrementIsKeptInObscurionConf) {
    WorkingDirectory cwd;
    TestSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        QCheckBox* increment = check(dialog, 1026);
        QCheckBox* keyed = check(dialog, 1027);
        ASSERT_NE(keyed, nullptr);
        EXPECT_EQ(keyed->text(), " keyed");
        // Equal tops put both boxes on one row, and a left edge beyond the neighbour's right edge
        // means that their rectangles do not overlap. Otherwise a click on one could land on the
        // other.
        EXPECT_EQ(keyed->geometry().top(), increment->geometry().top());
        EXPECT_GT(keyed->geometry().left(), increment->geometry().right());
        EXPECT_FALSE(keyed->isChecked());
        click(keyed);
        // The click changes the box but not the run values; readControls() carries the state over.
        // Testing before and after that call separates the two steps.
        EXPECT_EQ(dialog.runExtendedValues().keyedPatientId, 0);  // read by Start, as its neighbour
        dialog.readControls();
        EXPECT_EQ(dialog.runExtendedValues().keyedPatientId, 1);
        dialog.endSession();
    }
    // The line breaks in the search text matter: the key must begin a line of its own and the
    // value must be exactly 1, so "keyed_patient_id = 10" or a commented-out line would not match.
    EXPECT_NE(readBytes("obscurion.conf").find("\nkeyed_patient_id = 1\n"), std::string::npos);
    EXPECT_EQ(fs::file_size("config.dat"), 89u);
    {
        CAnonymizerDlg dialog(seam);
        EXPECT_TRUE(check(dialog, 1027)->isChecked());
        EXPECT_EQ(dialog.runExtendedValues().keyedPatientId, 1);
        click(check(dialog, 1027));
        dialog.endSession();
    }
    // Clearing the box takes the key out of the file altogether instead of storing it as 0, so the
    // search is for the bare key with no value.
    EXPECT_EQ(readBytes("obscurion.conf").find("keyed_patient_id"), std::string::npos);
    EXPECT_TRUE(seam.messages.empty());
}

TEST(MainDialog, AnObscurionConfThatCannotBeReadIsShownAndLeftAsItIs) {
    WorkingDirectory cwd;
    TestSeam seam;
    const std::string mine = "# mine\nbasic_profile: 1\n";
    writeBytes("obscurion.conf", mine);
    {
        CAnonymizerDlg dialog(seam);
        EXPECT_EQ(dialog.runExtendedValues(), ExtendedSettings{});
        dialog.endSession();
    }
    ASSERT_EQ(seam.messages.size(), 1u);
    EXPECT_TRUE(seam.messages[0].text.startsWith("obscurion.conf, line 2: "))
        << seam.messages[0].text.toStdString();
    EXPECT_EQ(seam.messages[0].icon, QMessageBox::Warning);
    // The comparison is byte for byte, after a session that did save: a file that could not be
    // understood must not be replaced by the defaults the dialog fell back to, or the user's own
    // text would be lost.
    EXPECT_EQ(readBytes("obscurion.conf"), mine);
    EXPECT_EQ(fs::file_size("config.dat"), 89u);  // the rest is saved as always
}

TEST(MainDialog, ControlsAreInResourceOrderWithTheirTextsAndProportions) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    // Tab order: the tab stops as they are seen, from the input field on.
    const int tabStops[] = {1001, 1002, 1016, 1014, 1015, 1017, 1018,
                            1004, 1007, 1026, 1027, 1000, 2,    1};
    QWidget* widget = control<QWidget>(dialog, tabStops[0]);
    for (std::size_t i = 1; i < std::size(tabStops); ++i) {
        do {
            widget = widget->nextInFocusChain();
        } while (!(widget->focusPolicy() & Qt::TabFocus));
        EXPECT_EQ(widget->objectName(), QString::number(tabStops[i])) << i;
    }
    EXPECT_EQ(button(dialog, 1000)->text(), "Start to anonymize");
    EXPECT_EQ(check(dialog, 1017)->text(), " write input to output ");
    EXPECT_EQ(check(dialog, 1026)->text(),
              " increment patient ID for every new patient that is recognized");
    EXPECT_TRUE(control<QWidget>(dialog, 1003)->font().bold());
    EXPECT_FALSE(button(dialog, 1)->icon().isNull());
    EXPECT_FALSE(button(dialog, 2)->icon().isNull());
    EXPECT_FALSE(button(dialog, 1002)->icon().isNull());
    // No default button: Enter in a field does not end the program.
    EXPECT_FALSE(button(dialog, 1)->isDefault());
    EXPECT_EQ(control<QWidget>(dialog, 1003)->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(control<QWidget>(dialog, 1008)->cursor().shape(), Qt::PointingHandCursor);
    // The window keeps the resource's 289 x 204 proportions, and its edits
    // span the same share of it.
    EXPECT_NEAR(double(dialog.width()) / dialog.height(),
                (289.0 / 204.0) * (dialog.units().x(4) / 4.0 * 8.0 / dialog.units().y(8)), 0.02);
    EXPECT_NEAR(double(edit(dialog, 1001)->width()) / dialog.width(), 235.0 / 289.0, 0.01);
    // Group boxes lie beneath the controls they frame.
    for (QGroupBox* group : dialog.findChildren<QGroupBox*>()) {
        EXPECT_LT(dialog.children().indexOf(group), dialog.children().indexOf(edit(dialog, 1001)));
    }
}

TEST(MainDialog, StartWithoutInputOrOutputShowsTheMessageAndRunsNothing) {
    struct Case {
        const char* input;
        const char* output;
        bool writeInputToOutput;
    };
    // Either path missing is enough for the message. In the last case the ticked box makes the
    // output follow the input, but the input is empty too, so the rule cannot supply an output.
    const Case cases[] = {
        {"", "", false}, {"/tmp", "", false}, {"", "/tmp", false}, {"", "", true}};
    for (const Case& c : cases) {
        // A new folder and a new dialog per case keep settings saved by one case from becoming the
        // start values of the next.
        WorkingDirectory cwd;
        TestSeam seam;
        CAnonymizerDlg dialog(seam);
        edit(dialog, 1001)->setText(c.input);
        edit(dialog, 1014)->setText(c.output);
        if (c.writeInputToOutput) click(check(dialog, 1017));
        click(button(dialog, 1000));
        ASSERT_EQ(seam.messages.size(), 1u);
        EXPECT_EQ(seam.messages[0].text, "No input or output selected!");
        EXPECT_EQ(seam.messages[0].icon, QMessageBox::Critical);
        EXPECT_EQ(seam.messages[0].buttons, QMessageBox::Ok);
        EXPECT_TRUE(seam.shownDialogs.empty());
    }
}

// Drops one local path onto an edit as the file manager does; true when taken.
bool dropOnto(QLineEdit* target, const fs::path& path) {
    // The drag events hold a pointer to this object without owning it. sendEvent() delivers before
    // it returns, so a local object lives long enough for both events.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // As in a real drag, a target that refuses the enter event is never sent the drop. A false
    // result can therefore mean a refusal at either of the two stages.
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
}

TEST(MainDialog, StartRefusesAnInputOrOutputThatCannotServeWithAMessage) {
    struct Case {
        bool singleFile;
        const char* input;   // below the working directory
        const char* output;  // below the working directory
        const char* text;    // {in}, {out}: the paths as typed; {dir}: the output's folder
    };
    // The first two cases test the input in folder mode, the next two in single-file mode, and the
    // last two the output. A missing folder for a single file's output is refused outright, while
    // a missing output folder in folder mode leads to a question, which the next test covers.
    const Case cases[] = {
        {false, "missing", "out", "The input '{in}' does not exist."},
        {false, "in/a.dcm", "out", "The input '{in}' is not a folder."},
        {true, "in/missing.dcm", "out", "The input '{in}' does not exist."},
        {true, "in", "out", "The input '{in}' is not a file."},
        {false, "in", "plain", "The output '{out}' is not a folder."},
        {true, "in/a.dcm", "gone/b.dcm",
         "The folder '{dir}' of the output '{out}' does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << " -> " << c.output);
        WorkingDirectory cwd;
        writePatientFile(cwd.path() / "in" / "a.dcm", "a");
        fs::create_directories(cwd.path() / "out");
        writeBytes(cwd.path() / "plain", "x");
        const QString input = QString::fromStdString((cwd.path() / c.input).string());
        const QString output = QString::fromStdString((cwd.path() / c.output).string());
        TestSeam seam;
        CAnonymizerDlg dialog(seam);
        // The box is off at a first start, so one click switches to single-file mode.
        if (c.singleFile) click(check(dialog, 1016));
        edit(dialog, 1001)->setText(input);
        edit(dialog, 1014)->setText(output);
        click(button(dialog, 1000));
        ASSERT_EQ(seam.messages.size(), 1u);
        // The expected text is built from the paths as typed. {dir} is always replaced by the
        // "gone" folder, which is the parent of the last case's output; the other texts do not
        // contain that mark and stay unchanged.
        EXPECT_EQ(seam.messages[0].text,
                  QString(c.text)
                      .replace("{in}", input)
                      .replace("{out}", output)
                      .replace("{dir}", QString::fromStdString((cwd.path() / "gone").string())));
        EXPECT_EQ(seam.messages[0].icon, QMessageBox::Warning);
        EXPECT_EQ(seam.messages[0].buttons, QMessageBox::Ok);
        EXPECT_TRUE(seam.shownDialogs.empty());  // no run
        // A refusal must leave the disk as it was: nothing is written to the existing output
        // folder, and the missing one is not created on the way to the message.
        EXPECT_TRUE(fs::is_empty(cwd.path() / "out"));
        EXPECT_FALSE(fs::exists(cwd.path() / "gone"));
    }
}

TEST(MainDialog, StartAsksToCreateAMissingOutputFolderAndRunsOnlyAfterYes) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        WorkingDirectory cwd;
        writePatientFile(cwd.path() / "in" / "a.dcm", "a");
        const fs::path output = cwd.path() / "new" / "out";
        RealRunSeam seam;
        answerQuestions(seam, yes);
        {
            CAnonymizerDlg dialog(seam);
            setPath(dialog, 1001, cwd.path() / "in");
            setPath(dialog, 1014, output);
            click(button(dialog, 1000));
        }
        ASSERT_FALSE(seam.messages.empty());
        EXPECT_EQ(seam.messages[0].text, "The folder:\n\n" + QString::fromStdString(output) +
                                             "\n\ndoes not exist. Do you want the folder to be "
                                             "created?");
        EXPECT_EQ(seam.messages[0].icon, QMessageBox::Question);
        EXPECT_EQ(seam.messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
        if (yes) {
            ASSERT_EQ(seam.messages.size(), 2u);
            EXPECT_EQ(seam.messages[1].text, summaryBox("1 of 1 Files anonymized."));
            EXPECT_EQ(seam.shownDialogs, std::vector<QString>{"CProgressDlg"});
            EXPECT_TRUE(fs::exists(output / "a.dcm"));
        } else {
            EXPECT_EQ(seam.messages.size(), 1u);
            EXPECT_TRUE(seam.shownDialogs.empty());
            EXPECT_FALSE(fs::exists(cwd.path() / "new"));
        }
    }
}

TEST(MainDialog, ALogThatCannotBeWrittenIsSaidOnceAfterTheRun) {
    WorkingDirectory cwd;
    writePatientFile(cwd.path() / "in" / "a.dcm", "a");
    fs::create_directories(cwd.path() / "out");
    fs::create_directories(cwd.path() / "Obscurion.log");  // no file can be written there
    RealRunSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        setInAndOut(dialog, cwd.path());
        click(check(dialog, 1018));  // overwrite: the second run writes again
        click(button(dialog, 1000));
        click(button(dialog, 1000));
    }
    const QString said = "Can't write the log file 'Obscurion.log': Is a directory.";
    EXPECT_EQ(seam.messageTexts(),
              (std::vector<QString>{summaryBox("1 of 1 Files anonymized."), said,
                                    summaryBox("1 of 1 Files anonymized.")}));
}

TEST(MainDialog, ASingleFileGoesToTheFileNamedOrIntoTheFolderNamedUnderItsOwnName) {
    const std::pair<const char*, const char*> cases[] = {{"out", "out/a.dcm"},
                                                         {"out/renamed.dcm", "out/renamed.dcm"}};
    for (const auto& [output, written] : cases) {
        SCOPED_TRACE(output);
        WorkingDirectory cwd;
        writePatientFile(cwd.path() / "in" / "a.dcm", "a");
        fs::create_directories(cwd.path() / "out");
        RealRunSeam seam;
        {
            CAnonymizerDlg dialog(seam);
            click(check(dialog, 1016));
            setPath(dialog, 1001, cwd.path() / "in/a.dcm");
            setPath(dialog, 1014, cwd.path() / output);
            edit(dialog, 1007)->setText("X42");
            click(button(dialog, 1000));
        }
        EXPECT_EQ(seam.messageTexts(),
                  std::vector<QString>{summaryBox("1 of 1 Files anonymized.")});
        EXPECT_EQ(readAttribute(cwd.path() / written, DCM_PatientID).value, "X42");
        EXPECT_EQ(
            std::distance(fs::directory_iterator(cwd.path() / "out"), fs::directory_iterator()), 1);
    }
}

// Each window's title names it, so that a window list or a screen reader
// tells them apart.
TEST(MainDialog, EachWindowsTitleNamesIt) {
    WorkingDirectory cwd;
    TestSeam seam;
    std::vector<QString> titles;
    seam.onExec = [&](QDialog& window) {
        titles.push_back(window.windowTitle());
        if (auto* options = qobject_cast<OptionDialog*>(&window)) {
            // The physicians' name, asked for from the options.
            options->show();
            click(options->findChild<QPushButton*>("1031"));
        }
        return int(QDialog::Rejected);
    };
    CAnonymizerDlg dialog(seam);
    EXPECT_EQ(dialog.windowTitle(), "Obscurion");
    click(button(dialog, 2));
    CProgressDlg progress(dialog, seam);
    CAboutBox about(seam);
    EXPECT_EQ(progress.windowTitle(), "Obscurion – Progress");
    EXPECT_EQ(about.windowTitle(), "Obscurion – About");
    EXPECT_EQ(titles, (std::vector<QString>{"Obscurion – Options", "Obscurion – Physicians Name"}));
}

// Beside Start, whether the basic profile is on; the summary of a run
// without it says what the run did not do, and that of a run with it is the
// summary alone.
TEST(MainDialog, TheProfileStateShowsBesideStartAndASummaryWithoutItSaysSo) {
    for (const bool profile : {false, true}) {
        SCOPED_TRACE(profile ? "with the profile" : "without");
        WorkingDirectory cwd;
        if (profile) writeBytes(cwd.path() / "obscurion.conf", "basic_profile = 1\n");
        writePatientFile(cwd.path() / "in" / "a.dcm", "a");
        fs::create_directories(cwd.path() / "out");
        RealRunSeam seam;
        {
            CAnonymizerDlg dialog(seam);
            auto* state = control<QLabel>(dialog, 1042);
            ASSERT_NE(state, nullptr);
            EXPECT_EQ(state->text(), profile ? "Basic profile: on" : "Basic profile: off");
            // On Start's row, right of it, inside the window.
            EXPECT_GT(state->x(), button(dialog, 1000)->geometry().right());
            EXPECT_LT(std::abs(state->geometry().center().y() -
                               button(dialog, 1000)->geometry().center().y()),
                      6);
            EXPECT_LE(state->geometry().right(), dialog.width());
            setInAndOut(dialog, cwd.path());
            click(button(dialog, 1000));
        }
        const QString summary = "1 of 1 Files anonymized.";
        EXPECT_EQ(seam.messageTexts(),
                  std::vector<QString>{profile ? summary : summaryBox(summary)});
    }
}

// A run that would write its outputs over its own input's files asks once,
// with their count; No runs nothing and keeps every original.
TEST(MainDialog, ARunThatReplacesItsOriginalsAsksFirst) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        WorkingDirectory cwd;
        for (const char* name : {"a.dcm", "b.dcm", "c.dcm"})
            writePatientFile(cwd.path() / "in" / name, name);
        const std::string before = readBytes(cwd.path() / "in" / "a.dcm");
        RealRunSeam seam;
        answerQuestions(seam, yes);
        {
            CAnonymizerDlg dialog(seam);
            setPath(dialog, 1001, cwd.path() / "in");
            click(check(dialog, 1017));  // write input to output
            click(check(dialog, 1018));  // overwrite existing files
            click(button(dialog, 1000));
        }
        ASSERT_FALSE(seam.messages.empty());
        EXPECT_EQ(seam.messages[0].text,
                  "This run replaces the 3 original files in place. Continue?");
        EXPECT_EQ(seam.messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
        if (yes) {
            EXPECT_EQ(seam.shownDialogs, std::vector<QString>{"CProgressDlg"});
            EXPECT_NE(readBytes(cwd.path() / "in" / "a.dcm"), before);
        } else {
            EXPECT_EQ(seam.messages.size(), 1u);
            EXPECT_TRUE(seam.shownDialogs.empty());
            EXPECT_EQ(readBytes(cwd.path() / "in" / "a.dcm"), before);
        }
    }
    // Into another folder, or without overwriting, nothing is asked.
    WorkingDirectory cwd;
    writePatientFile(cwd.path() / "in" / "a.dcm", "a");
    fs::create_directories(cwd.path() / "out");
    RealRunSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        setInAndOut(dialog, cwd.path());
        click(check(dialog, 1018));
        click(button(dialog, 1000));
    }
    EXPECT_EQ(seam.messageTexts(), std::vector<QString>{summaryBox("1 of 1 Files anonymized.")});
}

// In single-file mode the input button picks a file, starting at the one
// in the field; the folder chooser is not shown.
TEST(MainDialog, TheInputButtonPicksAFileInSingleFileMode) {
    WorkingDirectory cwd;
    writePatientFile(cwd.path() / "in" / "a.dcm", "a");
    const QString input = QString::fromStdString((cwd.path() / "in" / "a.dcm").string());
    const QString chosen = QString::fromStdString((cwd.path() / "in" / "b.dcm").string());
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    click(check(dialog, 1016));
    edit(dialog, 1001)->setText(input);
    click(button(dialog, 1002));  // cancelled: the input stays
    EXPECT_EQ(edit(dialog, 1001)->text(), input);
    seam.chosenFile = chosen;
    click(button(dialog, 1002));
    EXPECT_EQ(edit(dialog, 1001)->text(), chosen);
    EXPECT_EQ(seam.fileCaptions,
              (std::vector<QString>{"Obscurion – Input file", "Obscurion – Input file"}));
    EXPECT_EQ(seam.fileStarts, (std::vector<QString>{input, input}));
    EXPECT_TRUE(seam.shownDialogs.empty());
    EXPECT_TRUE(seam.messages.empty());
}

// In single-file mode the output button asks for a file name: in the last
// output folder, else the home folder, with the input's name; never in the
// input's own folder nor in the working folder, which holds the program's
// files.
TEST(MainDialog, TheOutputFileChooserStartsInTheLastOutputFolderWithTheInputsName) {
    WorkingDirectory cwd;
    writePatientFile(cwd.path() / "in" / "a.dcm", "a");
    fs::create_directories(cwd.path() / "out");
    const QString here = QString::fromStdString(cwd.path().string());
    const QString home = QDir::homePath();
    const struct {
        const char* what;
        QString output;  // the output field
        QString start;   // where the chooser starts
    } cases[] = {
        {"an output folder", here + "/out", here + "/out/a.dcm"},
        {"an output file", here + "/out/b.dcm", here + "/out/a.dcm"},
        {"no output", "", home + "/a.dcm"},
        {"the input's folder", here + "/in", home + "/a.dcm"},
        {"the input itself", here + "/in/a.dcm", home + "/a.dcm"},
        {"the working folder", here, home + "/a.dcm"},
        {"an output that is gone", here + "/gone/b.dcm", home + "/a.dcm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSeam seam;
        CAnonymizerDlg dialog(seam);
        dialog.show();
        // Each window keeps its choices: the mode is set, not switched.
        if (!check(dialog, 1016)->isChecked()) click(check(dialog, 1016));
        edit(dialog, 1001)->setText(here + "/in/a.dcm");
        edit(dialog, 1014)->setText(c.output);
        click(button(dialog, 1015));  // cancelled: the output stays
        EXPECT_EQ(edit(dialog, 1014)->text(), c.output);
        EXPECT_EQ(seam.saveCaptions, std::vector<QString>{"Obscurion – Output file"});
        EXPECT_EQ(seam.saveStarts, std::vector<QString>{c.start});
        EXPECT_TRUE(seam.shownDialogs.empty());
        dialog.endSession();
    }
    // A name chosen is the output, and its folder is where the next chooser starts.
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    if (!check(dialog, 1016)->isChecked()) click(check(dialog, 1016));
    edit(dialog, 1001)->setText(here + "/in/a.dcm");
    edit(dialog, 1014)->setText("");
    seam.savedFile = here + "/out/c.dcm";
    click(button(dialog, 1015));
    EXPECT_EQ(edit(dialog, 1014)->text(), here + "/out/c.dcm");
    edit(dialog, 1014)->setText("");
    click(button(dialog, 1015));
    EXPECT_EQ(seam.saveStarts, (std::vector<QString>{home + "/a.dcm", here + "/out/a.dcm"}));
    EXPECT_TRUE(seam.messages.empty());
}

// The folder choosers start in the field's folder, else the last one
// chosen, else the home folder; never in the working folder, which holds
// the program's files.
TEST(MainDialog, TheFolderChoosersStartInTheFieldsFolderElseTheLastChosenElseHome) {
    WorkingDirectory cwd;
    fs::create_directories(cwd.path() / "scans" / "deep");
    fs::create_directories(cwd.path() / "results");
    const QString here = QString::fromStdString(cwd.path().string());
    const QString home = QDir::homePath();
    const struct {
        const char* what;
        QString field;
        QString start;
    } cases[] = {
        {"a folder", here + "/scans/deep", here + "/scans/deep"},
        {"a folder with a separator at its end", here + "/scans/", here + "/scans"},
        {"a new folder in one that exists", here + "/scans/new", here + "/scans"},
        {"a relative path", "scans", here + "/scans"},
        {"nothing", "", home},
        {"the working folder", here, home},
        {"the working folder as '.'", ".", home},
        {"a path that is gone", "/gone/for/good", home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int id : {1002, 1015}) {
            TestSeam seam;
            QString opened;
            seam.onExec = [&](QDialog& window) {
                opened = window.findChild<QLineEdit*>("14148")->text();
                return int(QDialog::Rejected);
            };
            CAnonymizerDlg dialog(seam);
            dialog.show();
            edit(dialog, id == 1002 ? 1001 : 1014)->setText(c.field);
            click(button(dialog, id));
            EXPECT_EQ(seam.shownDialogs, std::vector<QString>{"CFolderChooserWnd"}) << id;
            EXPECT_EQ(opened, c.start) << id;
            dialog.endSession();
        }
    }
    // A folder chosen for the output is where the input's chooser starts
    // while the input field has none.
    TestSeam seam;
    std::vector<QString> opened;
    seam.onExec = [&](QDialog& window) {
        auto* folder = window.findChild<QLineEdit*>("14148");
        opened.push_back(folder->text());
        folder->setText(here + "/results");
        click(window.findChild<QPushButton*>("1"));
        return window.result();
    };
    CAnonymizerDlg dialog(seam);
    dialog.show();
    edit(dialog, 1001)->setText("");
    edit(dialog, 1014)->setText("");
    click(button(dialog, 1015));
    click(button(dialog, 1002));
    EXPECT_EQ(opened, (std::vector<QString>{home, here + "/results"}));
    EXPECT_EQ(edit(dialog, 1001)->text(), here + "/results");
    EXPECT_TRUE(seam.messages.empty());
}

TEST(MainDialog, WriteInputToOutputKeepsTheOutputEqualToTheInputHoweverItChanges) {
    WorkingDirectory cwd;
    fs::create_directories(cwd.path() / "dropped");
    // The stored input and output differ, so the first click shows that ticking the box copies the
    // input at once instead of waiting for the next edit.
    Settings stored;
    stored.inputPath = "/old/in";
    stored.outputPath = "/old/out";
    saveConfig(stored);
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    QLineEdit* input = edit(dialog, 1001);
    QLineEdit* output = edit(dialog, 1014);
    click(check(dialog, 1017));  // sets it: the output is the input from now on
    EXPECT_EQ(output->text(), "/old/in");
    // With the old text selected, the first typed character replaces it; without this the new path
    // would be added to the old one. Typing and dropping are both tried because they change the
    // edit in different ways.
    input->selectAll();
    QTest::keyClicks(input, "/typed/in");
    EXPECT_EQ(output->text(), "/typed/in");
    ASSERT_TRUE(dropOnto(input, cwd.path() / "dropped"));
    EXPECT_EQ(output->text(), QString::fromStdString((cwd.path() / "dropped").string()));

    click(check(dialog, 1017));  // clears it: the output keeps its own
    // After the box is cleared the output keeps the last copied path and no longer follows. The
    // saved settings are checked as well, so the separation also holds for the next start.
    input->selectAll();
    QTest::keyClicks(input, "/other");
    EXPECT_EQ(output->text(), QString::fromStdString((cwd.path() / "dropped").string()));
    dialog.endSession();
    EXPECT_EQ(loadConfig().outputPath, (cwd.path() / "dropped").string());
}

TEST(MainDialog, TheIconButtonsHaveNamesAndToolTipsOfTheirOwn) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    // The accessible name is what a screen reader announces for a button that shows an icon, and
    // the tool tip is what the mouse user sees. Both must carry the same words.
    const std::pair<int, QString> named[] = {{1, "Close"},
                                             {2, "Options"},
                                             {1002, "Browse for the input"},
                                             {1015, "Browse for the output"}};
    for (const auto& [id, name] : named) {
        EXPECT_EQ(button(dialog, id)->accessibleName(), name) << id;
        EXPECT_EQ(button(dialog, id)->toolTip(), name) << id;
    }
}

// " write input to output", kept on from the last start, locks the output
// to the input from the start, as each click does.
TEST(MainDialog, WriteInputToOutputLocksTheOutputFromTheStartAndByEachClick) {
    WorkingDirectory cwd;
    Settings stored;
    stored.writeInputToOutput = 1;
    stored.inputPath = "/data/in";
    stored.outputPath = "/data/elsewhere";
    saveConfig(stored);
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    EXPECT_TRUE(check(dialog, 1017)->isChecked());
    EXPECT_FALSE(edit(dialog, 1014)->isEnabled());
    EXPECT_FALSE(button(dialog, 1015)->isEnabled());
    EXPECT_EQ(edit(dialog, 1014)->text(), "/data/in");
    click(check(dialog, 1017));  // clears it
    EXPECT_FALSE(check(dialog, 1017)->isChecked());
    EXPECT_TRUE(edit(dialog, 1014)->isEnabled());
    EXPECT_TRUE(button(dialog, 1015)->isEnabled());
    click(check(dialog, 1017));  // sets it
    EXPECT_FALSE(edit(dialog, 1014)->isEnabled());
    EXPECT_FALSE(button(dialog, 1015)->isEnabled());
}

TEST(MainDialog, BrowseSetsItsPathAndWithWriteInputToOutputTheOutputToo) {
    WorkingDirectory cwd;
    fs::create_directories(cwd.path() / "scans");
    fs::create_directories(cwd.path() / "results");
    Settings stored;
    stored.writeInputToOutput = 1;
    stored.inputPath = "/old/in";
    stored.outputPath = "/old/out";
    saveConfig(stored);

    // The chooser is answered by typing a folder and pressing OK, or by Cancel.
    TestSeam seam;
    std::vector<QString> titles;
    QString typed;
    seam.onExec = [&](QDialog& window) {
        titles.push_back(window.windowTitle());
        if (typed.isEmpty()) {
            click(window.findChild<QPushButton*>("2"));
        } else {
            window.findChild<QLineEdit*>("14148")->setText(typed);
            click(window.findChild<QPushButton*>("1"));
        }
        return window.result();
    };
    CAnonymizerDlg dialog(seam);
    dialog.show();
    const QString scans = QString::fromStdString((cwd.path() / "scans").string());
    const QString results = QString::fromStdString((cwd.path() / "results").string());

    // Written to the input from the start: the output is the input.
    click(button(dialog, 1002));  // cancelled: neither path changes
    EXPECT_EQ(edit(dialog, 1001)->text(), "/old/in");
    EXPECT_EQ(edit(dialog, 1014)->text(), "/old/in");

    typed = scans;
    click(button(dialog, 1002));
    EXPECT_EQ(edit(dialog, 1001)->text(), scans);
    EXPECT_EQ(edit(dialog, 1014)->text(), scans);

    // Cleared, the box lets the output have its own folder.
    click(check(dialog, 1017));
    typed = results;
    click(button(dialog, 1015));
    EXPECT_EQ(edit(dialog, 1001)->text(), scans);
    EXPECT_EQ(edit(dialog, 1014)->text(), results);

    EXPECT_EQ(titles, (std::vector<QString>{"Obscurion – Input folder", "Obscurion – Input folder",
                                            "Obscurion – Output folder"}));
    EXPECT_TRUE(seam.messages.empty());
}

TEST(MainDialog, EditLimitsStopTypingAndRefuseLongerStoredValues) {
    WorkingDirectory cwd;
    {
        TestSeam seam;
        CAnonymizerDlg dialog(seam);
        const struct {
            int id;
            int limit;
        } edits[] = {{1001, 1024}, {1014, 1024}, {1004, 256}, {1007, 64}};
        for (const auto& e : edits) {
            QLineEdit* line = edit(dialog, e.id);
            line->clear();
            // One character more than the limit is typed, for example 1025 for edit 1001, and
            // exactly 1024 must remain. readControls() then accepts that text, which places the
            // boundary: the limit itself is still allowed.
            QTest::keyClicks(line, QString(e.limit + 1, 'a'));
            EXPECT_EQ(line->text().size(), e.limit) << e.id;
        }
        EXPECT_TRUE(dialog.readControls());
        EXPECT_EQ(dialog.runValues().inputPath, std::string(1024, 'a'));
        EXPECT_TRUE(seam.messages.empty());
    }
    // A stored path longer than the limit is shown whole and refused when
    // read: the cross button then leaves the window open.
    Settings stored;
    // One slash and 1100 letters give 1101 characters, 77 over the limit. They must appear in
    // full, because cutting the text when it is shown would quietly turn the stored path into a
    // different one.
    stored.outputPath = "/" + std::string(1100, 'b');
    saveConfig(stored);
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    EXPECT_EQ(edit(dialog, 1014)->text().size(), 1101);
    dialog.show();
    click(button(dialog, 1));
    ASSERT_EQ(seam.messages.size(), 1u);
    EXPECT_EQ(seam.messages[0].text, "Please enter no more than 1024 characters.");
    EXPECT_EQ(seam.messages[0].icon, QMessageBox::Warning);
    // The refusal has to stop the closing too; otherwise the window would vanish with a value that
    // was never accepted.
    EXPECT_TRUE(dialog.isVisible());
}

TEST(MainDialog, EscapeAndTheCloseRequestOpenTheOptionsTheCloseButtonClosesAndSaves) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    click(button(dialog, 2));
    EXPECT_EQ(seam.shownDialogs,
              (std::vector<QString>{"OptionDialog", "OptionDialog", "OptionDialog"}));
    EXPECT_TRUE(dialog.isVisible());

    edit(dialog, 1007)->setText("X42");
    click(check(dialog, 1018));
    QTest::keyClick(edit(dialog, 1004), Qt::Key_Enter);  // not in a field
    EXPECT_TRUE(dialog.isVisible());
    button(dialog, 1)->setFocus();
    QTest::keyClick(button(dialog, 1), Qt::Key_Enter);
    EXPECT_FALSE(dialog.isVisible());
    const Settings saved = loadConfig();
    EXPECT_EQ(saved.newPatientId, "X42");
    EXPECT_EQ(saved.overwriteExisting, 1);
}

TEST(MainDialog, DraggingTheClientAreaMovesTheWindow) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.move(100, 100);
    dialog.show();
    // The starting position is read after the window is really on screen, since the window system
    // may place it somewhere other than the requested 100, 100. Comparing with that position makes
    // the check a pure displacement of 40 and 30 pixels.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QPoint before = dialog.pos();
    const QPoint grip(dialog.width() / 2, 3);  // the empty strip along the top
    QTest::mousePress(&dialog, Qt::LeftButton, Qt::NoModifier, grip);
    QTest::mouseMove(&dialog, grip + QPoint(40, 30));
    QTest::mouseRelease(&dialog, Qt::LeftButton, Qt::NoModifier, grip + QPoint(40, 30));
    EXPECT_EQ(dialog.pos(), before + QPoint(40, 30));
}

TEST(MainDialog, TitleControlsAndTheWindowMenuOpenTheAboutBox) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    // Three different routes, the two clickable title controls and the single entry of the window
    // menu, lead to the same box. The controls are looked up as plain QWidget because a click
    // needs no more specific class.
    click(control<QWidget>(dialog, 1003));
    click(control<QWidget>(dialog, 1008));
    const QList<QAction*> actions = dialog.systemMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), "&About Obscurion...");
    actions[0]->trigger();
    EXPECT_EQ(seam.shownDialogs, (std::vector<QString>{"CAboutBox", "CAboutBox", "CAboutBox"}));
}

TEST(MainDialog, FoldersDroppedOnThePathEditsFillThem) {
    WorkingDirectory cwd;
    fs::create_directories(cwd.path() / "scans");
    writeBytes(cwd.path() / "one.dcm", "x");
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    const auto drop = &dropOnto;
    const QString folder = QString::fromStdString((cwd.path() / "scans").string());
    // The output edit accepts a folder without any mode being set. The same edit then refuses a
    // file, and the input accepts one after single-file mode is switched on.
    EXPECT_TRUE(drop(edit(dialog, 1014), cwd.path() / "scans"));
    EXPECT_EQ(edit(dialog, 1014)->text(), folder);
    // A file fits only the input, and only in single-file mode.
    EXPECT_FALSE(drop(edit(dialog, 1001), cwd.path() / "one.dcm"));
    EXPECT_FALSE(drop(edit(dialog, 1014), cwd.path() / "one.dcm"));
    click(check(dialog, 1016));
    EXPECT_TRUE(drop(edit(dialog, 1001), cwd.path() / "one.dcm"));
    EXPECT_EQ(edit(dialog, 1001)->text(),
              QString::fromStdString((cwd.path() / "one.dcm").string()));
    // Single-file mode is still on here, so the refusal comes from the path not existing and not
    // from its kind.
    EXPECT_FALSE(drop(edit(dialog, 1001), cwd.path() / "missing"));
}

TEST(MainDialog, TheEndOfTheSessionSavesAndCloses) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    dialog.show();
    // The text is set without pressing Start or leaving the edit, so finding it in config.dat
    // means that endSession() itself reads the controls before saving.
    edit(dialog, 1001)->setText("/data/in");
    dialog.endSession();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(loadConfig().inputPath, "/data/in");
    EXPECT_TRUE(seam.messages.empty());
}

// Holds a run's worker inside its first file, at the file's first line,
// until released. After 10 s it lets the worker go anyway, so that a window
// that waits for its worker fails the test instead of hanging it.
class WorkerGate : public LogWriter {
  public:
    // The next writer is not owned. It must be set before a run starts, because write() reads the
    // pointer without taking the lock, and it must stay valid while lines can still arrive.
    void forwardTo(LogWriter* next) { next_ = next; }

    bool write(std::string_view text, int lineLevel) override {
        // The line is passed on first and outside the lock, so it is in the real log before the
        // worker is held, and a slow log does not block the window's thread when it asks for the
        // gate's state.
        const bool written = next_ && next_->write(text, lineLevel);
        if (text != "INF: Start to process the file.") return written;
        std::unique_lock lock(mutex_);
        // The gate works once. The first file's line holds the worker, and the same line for a
        // later file passes straight through, even after a time-out.
        if (reached_) return written;
        reached_ = true;
        // Waiting gives up the mutex, so the other thread can call reached(), holding() and
        // release() meanwhile. The predicate covers wake-ups without cause and a release that came
        // before the wait, and the result is false only when 10 s passed with released_ still
        // unset.
        const bool released =
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
        timedOut_ = !released;
        return written;
    }

    bool reached() const {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    // The worker is held at the gate now.
    bool holding() const {
        // True from the worker's arrival until the release or the time-out. The time-out has to
        // count, since a worker that went on by itself would otherwise still look held, and a
        // window that had waited for it would pass the test.
        std::lock_guard lock(mutex_);
        return reached_ && !released_ && !timedOut_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        // The flag is set under the same mutex the waiter uses, so the change cannot fall between
        // its test of the predicate and its going to sleep. It is never reset.
        released_ = true;
        changed_.notify_all();
    }

  private:
    LogWriter* next_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
    bool timedOut_ = false;
};

// The main window with its runs' log lines passing the gate.
class GatedMainDialog : public CAnonymizerDlg {
  public:
    GatedMainDialog(DialogSeam& seam, WorkerGate& gate) : CAnonymizerDlg(seam), gate_(gate) {
        // The base class is fully constructed when this body runs, so its log can be handed to the
        // gate. The gate is kept by reference and must outlive the window; its pointer back to the
        // log is good for as long as the window exists.
        gate_.forwardTo(&log());
    }
    // Runs write to the gate instead of directly to the log, and the gate forwards each line, so
    // the log file still holds what a normal run would write.
    LogWriter& runLog() override { return gate_; }

  private:
    WorkerGate& gate_;
};

// The gated window that notes the cursor as it begins to wait for a
// cancelled run's worker, then lets the held worker go.
class CursorNotingMainDialog : public GatedMainDialog {
  public:
    CursorNotingMainDialog(DialogSeam& seam, WorkerGate& gate)
        : GatedMainDialog(seam, gate), gate_(gate) {}
    std::vector<Qt::CursorShape> cursorsWhileWaiting;

  protected:
    // The order matters. The cursor is noted while the wait is about to begin, then the worker is
    // freed, then the base class really waits. Without the release before that last call, the wait
    // would last until the gate's own 10 s limit.
    void awaitWorker(CProgressDlg& progress) override {
        const QCursor* cursor = QGuiApplication::overrideCursor();
        // No override cursor is recorded as the arrow, so a missing busy cursor shows up as a
        // wrong shape in the comparison.
        cursorsWhileWaiting.push_back(cursor ? cursor->shape() : Qt::ArrowCursor);
        gate_.release();
        GatedMainDialog::awaitWorker(progress);
    }

  private:
    WorkerGate& gate_;
};

TEST(MainDialog, WaitingForACancelledRunsWorkerShowsTheBusyCursorUntilItEnds) {
    // What makes the window wait: Start again, or the close button.
    for (const int next : {1000, 1}) {
        SCOPED_TRACE(next);
        WorkingDirectory cwd;
        for (const char* name : {"a.dcm", "b.dcm"})
            writePatientFile(cwd.path() / "in" / name, name);
        fs::create_directories(cwd.path() / "out");
        WorkerGate gate;  // outlives the window, whose worker may pass it
        TestSeam seam;
        int runs = 0;
        const QCursor* cursorAtSecondRun = nullptr;
        CursorNotingMainDialog dialog(seam, gate);
        seam.onExec = [&](QDialog& shown) {
            if (!qobject_cast<CProgressDlg*>(&shown) || runs++ > 0) {
                cursorAtSecondRun = QGuiApplication::overrideCursor();
                return int(QDialog::Rejected);
            }
            // Cancelled while the worker is held in its first file.
            return execWith(shown, [&] {
                if (QTest::qWaitFor([&] { return gate.reached(); }, 10000))
                    click(shown.findChild<QPushButton*>("2"));
            });
        };
        dialog.show();
        setInAndOut(dialog, cwd.path());
        click(button(dialog, 1000));
        ASSERT_NE(dialog.progressDialog(), nullptr);  // its worker is still held
        EXPECT_TRUE(gate.holding());
        click(button(dialog, next));

        EXPECT_EQ(dialog.cursorsWhileWaiting, std::vector<Qt::CursorShape>{Qt::WaitCursor});
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(cursorAtSecondRun, nullptr);
        EXPECT_EQ(runs, next == 1000 ? 2 : 1);
        // The file in hand was finished, no other started.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(cwd.path() / "out"), fs::directory_iterator()), 1);
    }
}

bool anyWindowVisible() {
    // This covers the whole application, not just the dialog under test, so a progress box or
    // message left open is found as well. With no windows at all the answer is false.
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); });
}

TEST(MainDialog, TheEndOfTheSessionDuringARunCancelsItWithoutWaitingThenSavesAndCloses) {
    WorkingDirectory cwd;
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"})
        writePatientFile(cwd.path() / "in" / name, name);
    fs::create_directories(cwd.path() / "out");
    Settings stored;
    stored.loggingEnabled = 1;
    stored.verboseLogging = 1;
    saveConfig(stored);

    WorkerGate gate;  // outlives the window, whose worker may pass it
    TestSeam seam;
    bool heldWhenReturned = false;
    int cancelRequested = -1;
    QPointer<CProgressDlg> progress;
    GatedMainDialog dialog(seam, gate);
    seam.onExec = [&](QDialog& shown) {
        progress = qobject_cast<CProgressDlg*>(&shown);
        if (!progress) return int(QDialog::Rejected);
        return execWith(shown, [&] {
            if (!QTest::qWaitFor([&] { return gate.reached(); }, 10000)) return;
            dialog.endSession();  // as the termination notifier does
            // It came back while the worker was still in its file: nothing
            // waited for the worker on the event loop's thread.
            heldWhenReturned = gate.holding();
            if (progress) cancelRequested = progress->parameters().cancelRequested.load();
            gate.release();
        });
    };
    dialog.show();
    setInAndOut(dialog, cwd.path());
    edit(dialog, 1007)->setText("X42");
    click(button(dialog, 1000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 10000));

    EXPECT_TRUE(heldWhenReturned);
    EXPECT_EQ(cancelRequested, 1);
    EXPECT_TRUE(!progress || !progress->isVisible());
    EXPECT_FALSE(anyWindowVisible());
    EXPECT_TRUE(seam.messages.empty());  // no summary box
    // The file in hand was finished and saved; no other was started.
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd.path() / "out"), fs::directory_iterator()),
              1);
    const std::vector<std::string> log = logTexts(cwd.path() / "Obscurion.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), "INF: Start to process the file."), 1);
    EXPECT_NE(std::find(log.begin(), log.end(), "Anonymizing of 1 files finished"), log.end());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "1 of 1 Files anonymized.");
    const Settings saved = loadConfig();
    EXPECT_EQ(saved.newPatientId, "X42");
    EXPECT_EQ(saved.inputPath, (cwd.path() / "in").string());
}

TEST(MainDialog, TheEndOfTheSessionClosesAnOpenDialogAndTheWindow) {
    for (const int opener : {2, 1003}) {  // the options, the about box
        SCOPED_TRACE(opener);
        WorkingDirectory cwd;
        TestSeam seam;
        CAnonymizerDlg dialog(seam);
        bool closedByTheEnd = false;
        seam.onExec = [&](QDialog& shown) {
            return execWith(shown, [&] {
                dialog.endSession();
                // The wait runs inside the open dialog's own event loop, so a close that is
                // carried out by a later event still gets its turn. The result is stored before
                // the fallback below can hide the dialog and make it look closed by the session.
                closedByTheEnd = QTest::qWaitFor([&] { return !shown.isVisible(); }, 5000);
                if (shown.isVisible()) shown.reject();  // left open: end the test
            });
        };
        dialog.show();
        edit(dialog, 1001)->setText("/data/in");
        click(control<QWidget>(dialog, opener));
        EXPECT_EQ(seam.shownDialogs.size(), 1u);
        EXPECT_TRUE(closedByTheEnd);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_FALSE(anyWindowVisible());
        EXPECT_EQ(loadConfig().inputPath, "/data/in");
        EXPECT_TRUE(seam.messages.empty());
    }
}

TEST(MainDialog, TheEndOfTheSessionWhileTheSummaryIsShownClosesEverything) {
    WorkingDirectory cwd;
    writePatientFile(cwd.path() / "in" / "a.dcm", "a");
    fs::create_directories(cwd.path() / "out");
    RealRunSeam seam;
    CAnonymizerDlg dialog(seam);
    // The session ends while the box is open, once the box's own event loop
    // has handled what was pending (the end of the worker among it).
    seam.answer = [&](const ShownMessage&) {
        QCoreApplication::processEvents();
        dialog.endSession();
        return QMessageBox::Ok;
    };
    dialog.show();
    const std::string input = (cwd.path() / "in").string();
    setInAndOut(dialog, cwd.path());
    click(button(dialog, 1000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 10000));
    EXPECT_FALSE(anyWindowVisible());
    EXPECT_EQ(seam.messageTexts(), std::vector<QString>{summaryBox("1 of 1 Files anonymized.")});
    EXPECT_EQ(loadConfig().inputPath, input);
}

TEST(MainDialog, ARunWhoseSecondFileFailsShowsEachStepAndTheSummary) {
    WorkingDirectory cwd;
    // The job takes the files in the folder's enumeration order; the second
    // of that order is made a file that is not DICOM.
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"})
        writePatientFile(cwd.path() / "in" / name, name);
    std::vector<std::string> order;
    for (const auto& entry : fs::directory_iterator(cwd.path() / "in"))
        order.push_back(entry.path().filename());
    writeBytes(cwd.path() / "in" / order[1], "not DICOM\n");
    fs::create_directories(cwd.path() / "out");
    Settings stored;
    stored.loggingEnabled = 1;
    stored.verboseLogging = 1;
    saveConfig(stored);

    RealRunSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        dialog.show();
        setInAndOut(dialog, cwd.path());
        click(check(dialog, 1018));  // changed just before Start: applies to this run
        click(button(dialog, 1000));
        EXPECT_EQ(dialog.progressDialog(), nullptr);  // a finished run leaves nothing running
    }
    EXPECT_EQ(seam.shown,
              (std::vector<QString>{
                  "Initialize Anonymizing ...", "Process file(s) ... 0/3 (errors: 0)",
                  "Process file(s) ... 1/3 (errors: 0)", "Process file(s) ... 2/3 (errors: 1)",
                  "Process file(s) ... 3/3 (errors: 1)"}));
    ASSERT_EQ(seam.messages.size(), 1u);
    EXPECT_EQ(seam.messages[0].text, summaryBox("2 of 3 Files anonymized.", 1));
    EXPECT_EQ(seam.messages[0].icon, QMessageBox::NoIcon);
    EXPECT_TRUE(fs::exists(cwd.path() / "out" / order[0]));
    EXPECT_FALSE(fs::exists(cwd.path() / "out" / order[1]));
    EXPECT_TRUE(fs::exists(cwd.path() / "out" / order[2]));

    // The verbose log: each progress line right after its file's result, the
    // summary after the job's last line.
    const std::vector<std::string> log = logTexts(cwd.path() / "Obscurion.log");
    auto at = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) - log.begin();
    };
    const auto first = at("Anonymizing of " + order[0] + " ended successfully");
    const auto second = at("Anonymizing of " + order[1] + " failed");
    const auto third = at("Anonymizing of " + order[2] + " ended successfully");
    ASSERT_LT(third, static_cast<long>(log.size()));
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(log[first + 1], "Process file(s) ... 1/3 (errors: 0)");
    EXPECT_EQ(log[third + 1], "Process file(s) ... 3/3 (errors: 1)");
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& l) { return l.rfind("Process file(s)", 0) == 0; }),
        2);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Anonymizing of 3 files finished");
    EXPECT_EQ(log.back(), "2 of 3 Files anonymized.");
    // The settings saved at the end hold the run's values.
    EXPECT_EQ(loadConfig().overwriteExisting, 1);
}

TEST(MainDialog, ARunWithoutFilesEndsWithZeroOfZeroAndALogWithoutVerboseHoldsOnlyTheSummary) {
    WorkingDirectory cwd;
    fs::create_directories(cwd.path() / "in");
    fs::create_directories(cwd.path() / "out");
    RealRunSeam seam;
    {
        CAnonymizerDlg dialog(seam);
        setInAndOut(dialog, cwd.path());
        click(button(dialog, 1000));
    }
    ASSERT_EQ(seam.messages.size(), 1u);
    EXPECT_EQ(seam.messages[0].text, summaryBox("0 of 0 Files anonymized."));
    EXPECT_EQ(seam.shown, (std::vector<QString>{"Initialize Anonymizing ..."}));
    EXPECT_EQ(logTexts(cwd.path() / "Obscurion.log"),
              (std::vector<std::string>{"0 of 0 Files anonymized."}));
}

}  // namespace
