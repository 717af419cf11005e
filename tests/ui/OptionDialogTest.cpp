// The options dialog driven as a user would: clicks on its boxes and
// buttons, keys, and the value input dialog answered through the test seam.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <functional>
#include <string>

#include "CValueInputDlg.h"
#include "LogFile.h"
#include "OptionDialog.h"
#include "Settings.h"
#include "UiTestSupport.h"

// Settings are written positionally, in the order the file lists them; the
// later fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ui_testing::TestSeam;

// The boxes are found by object name, which is the decimal form of their id, so box(dialog, 1012)
// looks for a QCheckBox named "1012". A missing id records a failure and still returns null;
// EXPECT does not stop the test here.
QCheckBox* box(QWidget& dialog, int id) {
    auto* found = dialog.findChild<QCheckBox*>(QString::number(id));
    EXPECT_NE(found, nullptr) << "check box " << id;
    return found;
}

// The same lookup among push buttons. Throughout these tests id 1 ends a dialog as OK and id 2 as
// Cancel.
QPushButton* button(QWidget& dialog, int id) {
    auto* found = dialog.findChild<QPushButton*>(QString::number(id));
    EXPECT_NE(found, nullptr) << "button " << id;
    return found;
}

// Clicks a check box on its indicator: the box is wider than its text, and
// a click beside the text does not toggle it.
void clickBox(QCheckBox* check) {
    // The point is in the box's own coordinates: on a box 20 pixels high the click lands at (6,
    // 10).
    QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));
}

// Settings that differ from the defaults wherever a field can.
// A box of the profile's: its text, right below `above` and above the
// output boxes, and fully shown.
void expectProfileBox(QWidget& dialog, QCheckBox* check, const char* text, QWidget* above) {
    EXPECT_EQ(check->text(), text);
    // geometry() is relative to the parent widget, so these comparisons mean something only while
    // the boxes share one parent.
    EXPECT_GT(check->geometry().top(), above->geometry().bottom());
    EXPECT_LT(check->geometry().bottom(), box(dialog, 1037)->geometry().top());
    // A box narrower than its size hint would have its text cut off.
    EXPECT_GE(check->width(), check->sizeHint().width());
}

// Each call builds a fresh, equal value, so tests change one copy and compare it with another
// call's result. A changed value here shifts the expectations that rest on it, such as log level 9
// after OK, or which way a first click turns a box.
Settings storedSettings() {
    Settings s;
    s.loggingEnabled = 1;
    s.verboseLogging = 1;
    s.physiciansName = "Dr. Stored";
    s.institutionName = "Stored Clinic";
    s.anonymizeAccessionNumber = 0;
    s.anonymizeComments = 1;
    s.anonymizePhysicians = 1;
    s.anonymizeInstitution = 1;
    s.changeBirthDate = 0;
    s.setAllDatesToCurrent = 1;
    // The dialog tests here operate no control for this field or the next; comparing whole
    // Settings objects shows that the dialog leaves them alone.
    s.inputPath = "/data/in";
    s.newPatientName = "Someone";
    return s;
}

class OptionDialogTest : public ::testing::Test {
  protected:
    OptionDialogTest() {
        log.setFileName("Obscurion.log");
        log.setLevel(5);  // neither of the levels the dialog sets
    }

    // Declared first, so it is set up before the seam and the log and torn down after them. The
    // relative log name set in the constructor is expected to resolve to a file under this
    // directory.
    ui_testing::WorkingDirectory workingDirectory;
    // Shared by the dialogs of one test: it supplies the answers to nested dialogs, messages and
    // file choosers, and records what was shown. Tests that loop over cases clear the records they
    // compare, since these add up from one pass to the next.
    TestSeam seam;
    LogFile log;
};

TEST_F(OptionDialogTest, OkWithoutChangesKeepsSettingsAndSetsLevelFromStoredFlags) {
    struct Case {
        int loggingEnabled;
        int verboseLogging;
        int expectedLevel;
    };
    // Level 9 needs both flags. Verbose without logging, {0, 1}, gives 0 just as logging without
    // verbose does.
    const Case cases[] = {{1, 1, 9}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "logging " << c.loggingEnabled << ", verbose " << c.verboseLogging);
        Settings settings = storedSettings();
        settings.loggingEnabled = c.loggingEnabled;
        settings.verboseLogging = c.verboseLogging;
        const Settings before = settings;
        // Put back to 5 in each pass, because the previous case leaves 0 or 9 behind; without it
        // the last three rows could pass on a level left over from the row before.
        log.setLevel(5);

        OptionDialog dialog(settings, log, seam);
        dialog.show();
        QTest::mouseClick(button(dialog, 1), Qt::LeftButton);

        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(settings, before);
        EXPECT_EQ(log.level(), c.expectedLevel);
    }
}

TEST_F(OptionDialogTest, EnterAppliesLikeOk) {
    Settings settings = storedSettings();
    OptionDialog dialog(settings, log, seam);
    dialog.show();
    clickBox(box(dialog, 1035));
    // The key goes to a check box and not to the OK button, so the dialog itself has to turn
    // Return into an accept. The click before it changes the stored 0 to 1, which shows that the
    // values were applied and the dialog not merely closed.
    QTest::keyClick(box(dialog, 1035), Qt::Key_Return);

    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(settings.anonymizeAccessionNumber, 1);
    EXPECT_EQ(log.level(), 9);
}

TEST_F(OptionDialogTest, EachBoxIsStoredInItsOwnField) {
    struct Case {
        int id;
        // A pointer to member lets one loop body flip and compare whichever field belongs to the
        // box.
        std::int32_t Settings::*field;
    };
    const Case cases[] = {
        {1023, &Settings::loggingEnabled},           {1012, &Settings::verboseLogging},
        {1035, &Settings::anonymizeAccessionNumber}, {1033, &Settings::anonymizeComments},
        {1027, &Settings::anonymizePhysicians},      {1030, &Settings::anonymizeInstitution},
        {1028, &Settings::changeBirthDate},          {1034, &Settings::setAllDatesToCurrent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "box " << c.id);
        // Starting again from the stored values keeps each pass to a single changed field. A box
        // wired to a neighbour's field would then show up as two differences in the comparison
        // below.
        Settings settings = storedSettings();
        Settings expected = settings;
        // The expected value is the opposite of the stored one: box 1035 starts at 0 and must
        // store 1, box 1027 starts at 1 and must store 0.
        expected.*c.field = settings.*c.field ? 0 : 1;

        OptionDialog dialog(settings, log, seam);
        dialog.show();
        // The box has to be enabled to take the click. Box 1012 is, because the stored settings
        // have logging on.
        clickBox(box(dialog, c.id));
        QTest::mouseClick(button(dialog, 1), Qt::LeftButton);

        // Clearing the institution box, for one, stores 0 there and leaves
        // the physicians flag as its own box shows.
        EXPECT_EQ(settings, expected);
        // For box 1023 the flags become logging 0 and verbose 1, so the level expected is 0; for
        // box 1035 both flags stay 1 and it is 9.
        EXPECT_EQ(log.level(), logLevelFor(expected));
    }
}

TEST_F(OptionDialogTest, LoggingBoxEnablesVerboseBoxAndViewButton) {
    Settings settings = storedSettings();
    OptionDialog dialog(settings, log, seam);
    dialog.show();
    QCheckBox* verbose = box(dialog, 1012);
    QPushButton* viewLog = button(dialog, 1029);
    ASSERT_TRUE(verbose->isEnabled());
    ASSERT_TRUE(viewLog->isEnabled());

    // Logging is stored as 1, so this first click turns it off.
    clickBox(box(dialog, 1023));
    EXPECT_FALSE(verbose->isEnabled());
    EXPECT_FALSE(viewLog->isEnabled());
    EXPECT_TRUE(verbose->isChecked());  // a disabled box keeps its state

    clickBox(box(dialog, 1023));
    EXPECT_TRUE(verbose->isEnabled());
    EXPECT_TRUE(viewLog->isEnabled());

    // The third click leaves logging off for OK. The verbose box is disabled by then but still
    // ticked, and its 1 must be stored all the same, while the level follows both flags and drops
    // to 0.
    clickBox(box(dialog, 1023));
    QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
    EXPECT_EQ(settings.loggingEnabled, 0);
    EXPECT_EQ(settings.verboseLogging, 1);
    EXPECT_EQ(log.level(), 0);
}

// The dependent controls must be right as soon as the dialog opens, not just after a click on the
// logging box. Only the logging flag is changed, so the verbose box is disabled and ticked at
// once.
TEST_F(OptionDialogTest, LoggingRuleAppliesAtOpen) {
    Settings settings = storedSettings();
    settings.loggingEnabled = 0;
    OptionDialog dialog(settings, log, seam);
    dialog.show();
    EXPECT_FALSE(box(dialog, 1012)->isEnabled());
    EXPECT_TRUE(box(dialog, 1012)->isChecked());
    EXPECT_FALSE(button(dialog, 1029)->isEnabled());
}

TEST_F(OptionDialogTest, EditButtonsStartEnabledAndFollowOnlyTheirOwnBoxes) {
    struct Pair {
        int box;
        int editButton;
    };
    const Pair physicians{1027, 1031};
    const Pair institution{1030, 1032};
    for (int physiciansFlag : {0, 1}) {
        for (int institutionFlag : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "stored physicians " << physiciansFlag
                                            << ", institution " << institutionFlag);
            Settings settings = storedSettings();
            settings.anonymizePhysicians = physiciansFlag;
            settings.anonymizeInstitution = institutionFlag;
            OptionDialog dialog(settings, log, seam);
            dialog.show();
            // Both buttons are enabled at first even where the stored flag is 0 and the box is
            // unticked. The link between box and button starts with the first click.
            EXPECT_TRUE(button(dialog, physicians.editButton)->isEnabled());
            EXPECT_TRUE(button(dialog, institution.editButton)->isEnabled());

            // Each box takes a turn as the one clicked while the other's button is watched. In the
            // second turn the watched button has already followed its own box, so with a stored
            // flag of 0 it is disabled and must stay so.
            for (const auto& [own, other] :
                 {std::pair{physicians, institution}, std::pair{institution, physicians}}) {
                // Two clicks take the box through both states and back to the stored one. From a
                // stored 0, the first click ticks it and leaves the button enabled, the second
                // unticks it and disables the button.
                for (int click = 0; click < 2; ++click) {
                    // Read anew before each click, since the other button may be in either state
                    // by now; what matters is that this click does not change it.
                    const bool otherBefore = button(dialog, other.editButton)->isEnabled();
                    clickBox(box(dialog, own.box));
                    EXPECT_EQ(button(dialog, own.editButton)->isEnabled(),
                              box(dialog, own.box)->isChecked())
                        << "box " << own.box;
                    EXPECT_EQ(button(dialog, other.editButton)->isEnabled(), otherBefore)
                        << "box " << own.box;
                }
            }
        }
    }
}

// What the value input dialog saw and how the user ended it.
struct ValueInputAnswer {
    // The test fills in this field and the next; the remaining three are written by the handler,
    // which is why callers initialise them with {}.
    QString typed;
    int endButton;  // 1 OK, 2 Cancel
    std::string caption;
    std::string shownValue;
    QString boxTitle;
};

// Answers the value input dialog by typing into its edit and clicking a button.
std::function<int(QDialog&)> answerValueInput(ValueInputAnswer& answer) {
    // The answer is captured by reference: it must live as long as the handler may run, and a test
    // can change it between two openings of the dialog.
    return [&answer](QDialog& dialog) {
        auto* input = qobject_cast<CValueInputDlg*>(&dialog);
        // A dialog of another type is answered with Rejected at once, leaving the answer's fields
        // untouched, so the caller's check of the caption fails.
        if (!input) return static_cast<int>(QDialog::Rejected);
        answer.caption = input->caption();
        return ui_testing::execWith(dialog, [&answer, &dialog, input] {
            answer.boxTitle = dialog.findChild<QGroupBox*>("1003")->title();
            // Ids are unique only within a dialog: here "1037" is the line edit, while in the
            // options dialog it is a check box. The type given to findChild and the dialog
            // searched keep them apart.
            auto* edit = dialog.findChild<QLineEdit*>("1037");
            // Read before the typing below, so that it holds the value the dialog opened with.
            answer.shownValue = edit->text().toStdString();
            // Ctrl+A selects the old text so that the typed text replaces it; otherwise "Typed
            // Name" would be added to "Dr. Stored".
            QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(edit, answer.typed);
            QTest::mouseClick(dialog.findChild<QPushButton*>(QString::number(answer.endButton)),
                              Qt::LeftButton);
            if (input->isVisible()) input->reject();  // never left hanging
        });
    };
}

TEST_F(OptionDialogTest, EditedValueIsStoredOnlyByOk) {
    struct Case {
        int editButton;
        const char* caption;
        std::string Settings::*field;
        int valueInputEnd;  // 1 OK, 2 Cancel
        int optionsEnd;
        // True just for the rows in which both dialogs end with button 1. Either Cancel is enough
        // to lose the typed value.
        bool stored;
    };
    const Case cases[] = {
        {1031, "Physicians Name", &Settings::physiciansName, 1, 1, true},
        {1031, "Physicians Name", &Settings::physiciansName, 1, 2, false},
        {1031, "Physicians Name", &Settings::physiciansName, 2, 1, false},
        {1032, "Institution Name", &Settings::institutionName, 1, 1, true},
        {1032, "Institution Name", &Settings::institutionName, 1, 2, false},
        {1032, "Institution Name", &Settings::institutionName, 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "edit " << c.editButton << ", value input ends with "
                                        << c.valueInputEnd << ", options with " << c.optionsEnd);
        Settings settings = storedSettings();
        Settings expected = settings;
        if (c.stored) expected.*c.field = "Typed Name";
        // The seam outlives the pass, and the check below wants exactly one dialog in the list.
        seam.shownDialogs.clear();
        ValueInputAnswer answer{"Typed Name", c.valueInputEnd, {}, {}, {}};
        // The handler refers to this pass's answer, so it is installed again for each case.
        seam.onExec = answerValueInput(answer);

        OptionDialog dialog(settings, log, seam);
        dialog.show();
        QTest::mouseClick(button(dialog, c.editButton), Qt::LeftButton);
        // This stops the test when the value input was not the one dialog shown, as the answer's
        // fields would then say nothing.
        ASSERT_EQ(seam.shownDialogs, std::vector<QString>{"CValueInputDlg"});
        EXPECT_EQ(answer.caption, c.caption);
        EXPECT_EQ(answer.boxTitle, c.caption);
        // Settings are still unchanged here, so for button 1031 the value input must have opened
        // with "Dr. Stored".
        EXPECT_EQ(answer.shownValue, settings.*c.field);
        EXPECT_EQ(settings, storedSettings());  // nothing stored before this dialog ends

        QTest::mouseClick(button(dialog, c.optionsEnd), Qt::LeftButton);
        EXPECT_EQ(settings, expected);
    }
}

// Between the two edits nothing is written to the settings, so the dialog has to keep the edited
// value itself and offer that, not the stored one, the next time.
TEST_F(OptionDialogTest, SecondEditStartsFromTheEditedValue) {
    Settings settings = storedSettings();
    ValueInputAnswer answer{"First", 1, {}, {}, {}};
    seam.onExec = answerValueInput(answer);
    OptionDialog dialog(settings, log, seam);
    dialog.show();
    QTest::mouseClick(button(dialog, 1031), Qt::LeftButton);
    // The installed handler sees this change through its reference to the answer.
    answer.typed = "Second";
    QTest::mouseClick(button(dialog, 1031), Qt::LeftButton);
    // The second opening overwrites what the first recorded: the field held "Dr. Stored" after the
    // first and must hold "First" now.
    EXPECT_EQ(answer.shownValue, "First");
}

TEST_F(OptionDialogTest, CancelEscapeAndCloseRequestWriteNothing) {
    // Each way to leave is a function on the open dialog, so all three run against the same
    // pending changes.
    const std::pair<const char*, std::function<void(OptionDialog&)>> ways[] = {
        {"Cancel", [](OptionDialog& d) { QTest::mouseClick(button(d, 2), Qt::LeftButton); }},
        {"Escape", [](OptionDialog& d) { QTest::keyClick(box(d, 1023), Qt::Key_Escape); }},
        {"close request", [](OptionDialog& d) { d.close(); }},
    };
    for (const auto& [name, end] : ways) {
        SCOPED_TRACE(name);
        Settings settings = storedSettings();
        log.setLevel(5);
        ValueInputAnswer answer{"Typed Name", 1, {}, {}, {}};
        seam.onExec = answerValueInput(answer);
        OptionDialog dialog(settings, log, seam);
        dialog.show();
        // The edit comes before the clicks below because unticking box 1027 disables this button.
        QTest::mouseClick(button(dialog, 1031), Qt::LeftButton);
        // Makes sure that there is an edited name to discard; without it the unchanged settings at
        // the end would prove less.
        ASSERT_EQ(answer.caption, "Physicians Name");
        for (int id : {1023, 1035, 1027, 1030}) clickBox(box(dialog, id));

        end(dialog);
        // A QDialog's result is already 0, which is Rejected, before it has ended, so the result
        // alone would not show that the dialog closed.
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(settings, storedSettings());
        // OK would have set 0 or 9, so a level still at 5 shows that the log was not touched
        // either.
        EXPECT_EQ(log.level(), 5);
    }
}

TEST_F(OptionDialogTest, ViewLogFileOpensTheLogOrSaysWhyNotAndWhereItIs) {
    struct Case {
        bool logExists;
        bool openSucceeds;
        bool absoluteName;
        QMessageBox::Icon icon;  // NoIcon: no message
        const char* text;        // %1 is the log's absolute path
    };
    const Case cases[] = {
        {true, true, false, QMessageBox::NoIcon, ""},
        {true, true, true, QMessageBox::NoIcon, ""},
        {true, false, false, QMessageBox::Warning,
         "The log file '%1' could not be opened: no program for it is known to the desktop."},
        {false, true, false, QMessageBox::Information,
         "The log file '%1' does not exist yet: it is written when logging is on and a run has "
         "started."},
        {false, true, true, QMessageBox::Information,
         "The log file '%1' does not exist yet: it is written when logging is on and a run has "
         "started."},
    };
    const std::filesystem::path elsewhere = workingDirectory.path() / "logs" / "other.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "exists " << c.logExists << ", opens " << c.openSucceeds
                                        << ", absolute name " << c.absoluteName);
        // A relative log name is expected to be reported as a full path, built on the working
        // directory with its symbolic links resolved. An absolute name is expected as it was
        // given.
        const std::filesystem::path expected =
            c.absoluteName ? elsewhere
                           : std::filesystem::canonical(workingDirectory.path()) / "Obscurion.log";
        // Earlier rows leave a log behind at the same path, which the rows for a missing log must
        // not find. Removing a file that does not exist is no error.
        std::filesystem::remove(expected);
        if (c.logExists) {
            std::filesystem::create_directories(expected.parent_path());
            testing_support::writeBytes(expected, "01/02/26 10:00:00 a line\n");
        }
        seam.openedUrls.clear();
        seam.messages.clear();
        // The rows without a log leave this true, so the message they expect can come only from
        // the missing file and not from a failed opening.
        seam.openSucceeds = c.openSucceeds;
        // Both branches must be const char*, which path::c_str() gives where native paths are made
        // of char, as on POSIX systems.
        log.setFileName(c.absoluteName ? elsewhere.c_str() : "Obscurion.log");
        Settings settings = storedSettings();
        OptionDialog dialog(settings, log, seam);
        dialog.show();
        QTest::mouseClick(button(dialog, 1029), Qt::LeftButton);

        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(expected));
        // The URL is recorded even when opening fails: the third row expects both the attempt and
        // a warning. Without a log there must be no attempt at all.
        EXPECT_EQ(seam.openedUrls, c.logExists ? std::vector<QUrl>{url} : std::vector<QUrl>{});
        if (c.icon == QMessageBox::NoIcon) {
            EXPECT_TRUE(seam.messages.empty());
        } else {
            ASSERT_EQ(seam.messages.size(), 1u);
            EXPECT_EQ(seam.messages[0].text,
                      QString(c.text).arg(QString::fromStdString(expected.string())));
            EXPECT_EQ(seam.messages[0].icon, c.icon);
            EXPECT_EQ(seam.messages[0].buttons, QMessageBox::Ok);
        }
        // Viewing the log never ends the options dialog, whether the log opened or a message was
        // shown.
        EXPECT_TRUE(dialog.isVisible());
    }
}

}  // namespace

namespace {

TEST_F(OptionDialogTest, TheProfileBoxIsStoredBesideTheSettingsOnlyByOk) {
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        Settings settings = storedSettings();
        ExtendedSettings extended;
        // The extended settings are passed by pointer as a last argument, which the tests further
        // up leave out. The dialog writes to this object on OK, so it has to outlive the dialog.
        OptionDialog dialog(settings, log, seam, nullptr, &extended);
        dialog.show();
        QCheckBox* profile = box(dialog, 1036);
        EXPECT_EQ(profile->text(), " Remove all other identifying data (DICOM basic profile)");
        EXPECT_FALSE(profile->isChecked());
        // Inside the "DICOM" group, below its last box, above the buttons.
        EXPECT_GT(profile->geometry().top(), box(dialog, 1034)->geometry().bottom());
        EXPECT_LT(profile->geometry().bottom(), button(dialog, 1)->geometry().top());
        clickBox(profile);
        QTest::mouseClick(button(dialog, ok ? 1 : 2), Qt::LeftButton);
        // The box starts unticked and is clicked once, so OK stores 1, and Cancel leaves the
        // default 0.
        EXPECT_EQ(extended.basicProfile, ok ? 1 : 0);
        EXPECT_EQ(settings, storedSettings());  // the 18 items know nothing of it
    }
}

TEST_F(OptionDialogTest, TheIntervalsBoxFollowsTheProfileBoxAndIsStoredBesideTheSettingsByOk) {
    Settings settings = storedSettings();
    ExtendedSettings extended;
    OptionDialog dialog(settings, log, seam, nullptr, &extended);
    dialog.show();
    QCheckBox* profile = box(dialog, 1036);
    QCheckBox* intervals = box(dialog, 1039);
    ASSERT_NE(intervals, nullptr);
    // Right below the profile's box.
    expectProfileBox(dialog, intervals, " Keep date intervals (dates moved back per patient)",
                     profile);
    EXPECT_FALSE(intervals->isEnabled());  // the profile is off
    clickBox(profile);
    EXPECT_TRUE(intervals->isEnabled());
    clickBox(intervals);
    clickBox(profile);
    EXPECT_FALSE(intervals->isEnabled());
    EXPECT_TRUE(intervals->isChecked());  // a disabled box keeps its state
    // The third click on the profile box: it went on, off and now on again, so OK stores the
    // profile as 1 together with the intervals tick made earlier.
    clickBox(profile);
    QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
    // The values are positional: the first is the profile and the fourth the intervals, the two
    // boxes ticked here. Fields after them keep their defaults, so a field inserted among the
    // first four changes what this line means.
    EXPECT_EQ(extended, (ExtendedSettings{1, 0, 0, 1}));
    EXPECT_EQ(settings, storedSettings());

    // Opened again, the box shows what was stored, enabled with the profile.
    OptionDialog again(settings, log, seam, nullptr, &extended);
    again.show();
    EXPECT_TRUE(box(again, 1039)->isEnabled());
    EXPECT_TRUE(box(again, 1039)->isChecked());
}

TEST_F(OptionDialogTest, ThePixelCheckBoxIsOnWithTheProfileAndStoredBesideTheSettingsByOk) {
    Settings settings = storedSettings();
    ExtendedSettings extended;
    OptionDialog dialog(settings, log, seam, nullptr, &extended);
    dialog.show();
    QCheckBox* profile = box(dialog, 1036);
    QCheckBox* pixels = box(dialog, 1040);
    ASSERT_NE(pixels, nullptr);
    // Below the profile's boxes.
    expectProfileBox(dialog, pixels, " Find and blank the patient's identity in the pixels",
                     box(dialog, 1039));
    EXPECT_TRUE(pixels->isChecked());   // on by default
    EXPECT_FALSE(pixels->isEnabled());  // while the profile is off
    clickBox(profile);
    EXPECT_TRUE(pixels->isEnabled());
    clickBox(pixels);
    QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
    EXPECT_EQ(extended.basicProfile, 1);
    EXPECT_EQ(extended.pixelCheck, 0);

    // Opening again with 0 stored tells a value that was read back from the default, which is
    // ticked.
    OptionDialog again(settings, log, seam, nullptr, &extended);
    again.show();
    EXPECT_TRUE(box(again, 1040)->isEnabled());
    EXPECT_FALSE(box(again, 1040)->isChecked());
}

// With the intervals kept, every date is moved back, the birth date too:
// the two date boxes are disabled then, keeping their states, and enabled
// again when the intervals or the profile go.
TEST_F(OptionDialogTest, TheDateBoxesAreDisabledWhileTheIntervalsAreKept) {
    Settings settings = storedSettings();
    ExtendedSettings extended;
    // Both flags are set before the dialog is built, so the first two checks cover the rule at
    // opening and the clicks cover it afterwards.
    extended.basicProfile = 1;
    extended.keepIntervals = 1;
    OptionDialog dialog(settings, log, seam, nullptr, &extended);
    dialog.show();
    QCheckBox* dates = box(dialog, 1034);
    QCheckBox* birth = box(dialog, 1028);
    // The stored settings give one ticked box, the dates, and one unticked, the birth date, so the
    // check at the end covers both states.
    const bool datesChecked = dates->isChecked(), birthChecked = birth->isChecked();
    EXPECT_FALSE(dates->isEnabled());
    EXPECT_FALSE(birth->isEnabled());
    clickBox(box(dialog, 1039));  // intervals off
    EXPECT_TRUE(dates->isEnabled());
    EXPECT_TRUE(birth->isEnabled());
    clickBox(box(dialog, 1039));  // on again
    EXPECT_FALSE(dates->isEnabled());
    // The intervals box is still ticked at this point. The date boxes must come back all the same,
    // so the rule depends on both boxes and not on the intervals alone.
    clickBox(box(dialog, 1036));  // the profile off: the intervals have no say
    EXPECT_TRUE(dates->isEnabled());
    EXPECT_TRUE(birth->isEnabled());
    EXPECT_EQ(dates->isChecked(), datesChecked);
    EXPECT_EQ(birth->isChecked(), birthChecked);
}

// The region rules' file is chosen beside the pixel check, kept by OK;
// cancelling the chooser offers to stop using the file chosen before.
TEST_F(OptionDialogTest, TheRegionRulesFileIsChosenBesideThePixelCheckAndStoredByOk) {
    Settings settings = storedSettings();
    ExtendedSettings extended;
    OptionDialog dialog(settings, log, seam, nullptr, &extended);
    dialog.show();
    QCheckBox* pixels = box(dialog, 1040);
    QPushButton* rules = button(dialog, 1041);
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->text(), "rules...");
    // On the pixel check's row, clear of its text, inside the window.
    EXPECT_LT(std::abs(rules->geometry().center().y() - pixels->geometry().center().y()), 4);
    // The size hint gives the room the text needs; the box itself may be wider than that.
    EXPECT_LE(pixels->x() + pixels->sizeHint().width(), rules->x());
    EXPECT_LE(rules->geometry().right(), dialog.width());
    seam.chosenFile = "/srv/rules/acme.script";
    // The profile is off here and the pixel check box therefore disabled, yet the button must
    // still open the chooser.
    QTest::mouseClick(rules, Qt::LeftButton);
    EXPECT_EQ(seam.fileCaptions, std::vector<QString>{"Region rules"});
    // The chosen path shows in the tool tip before OK has stored anything.
    EXPECT_NE(rules->toolTip().indexOf("/srv/rules/acme.script"), -1)
        << rules->toolTip().toStdString();
    QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
    EXPECT_EQ(extended.pixelRules, "/srv/rules/acme.script");

    // Cancelled, with a file chosen before: No keeps it, Yes stops using it.
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        OptionDialog again(settings, log, seam, nullptr, &extended);
        again.show();
        // An empty choice stands for a cancelled chooser. The path chosen above would otherwise
        // still be in the seam.
        seam.chosenFile.clear();
        seam.answer = [answer](const ui_testing::ShownMessage&) { return answer; };
        QTest::mouseClick(button(again, 1041), Qt::LeftButton);
        // Messages from both passes add up in the seam, so the latest one is compared.
        EXPECT_EQ(seam.messageTexts().back(),
                  "Stop using the region rules in '/srv/rules/acme.script'?");
        QTest::mouseClick(button(again, 1), Qt::LeftButton);
        // The answer reaches the settings through the OK above: after No the path is stored
        // unchanged, after Yes it is empty.
        EXPECT_EQ(extended.pixelRules, answer == QMessageBox::No ? "/srv/rules/acme.script" : "");
    }
}

TEST_F(OptionDialogTest, TheOutputBoxesAreStoredBesideTheSettingsOnlyByOk) {
    const struct {
        int id;
        const char* text;
        int ExtendedSettings::*field;
    } boxes[] = {
        {1037, " Keep the input's sub-folders in the output folder",
         &ExtendedSettings::keepSubfolders},
        {1038, " Write a mapping of original and new IDs", &ExtendedSettings::mappingFile},
    };
    for (const auto& b : boxes) {
        for (const bool ok : {true, false}) {
            SCOPED_TRACE(std::string(b.text) + (ok ? " OK" : " Cancel"));
            Settings settings = storedSettings();
            ExtendedSettings extended;
            OptionDialog dialog(settings, log, seam, nullptr, &extended);
            dialog.show();
            QCheckBox* check = box(dialog, b.id);
            EXPECT_EQ(check->text(), b.text);
            EXPECT_FALSE(check->isChecked());
            // Below the "DICOM" group's last box, above the buttons, fully shown.
            EXPECT_GT(check->geometry().top(), box(dialog, 1036)->geometry().bottom());
            EXPECT_LT(check->geometry().bottom(), button(dialog, 1)->geometry().top());
            EXPECT_LE(button(dialog, 1)->geometry().bottom(), dialog.height());
            EXPECT_GE(check->width(), check->sizeHint().width());
            clickBox(check);
            QTest::mouseClick(button(dialog, ok ? 1 : 2), Qt::LeftButton);
            // A default object with at most one field set is compared as a whole, so a box that
            // also wrote the other box's field, or a Cancel that wrote anything, would fail.
            ExtendedSettings expected;
            if (ok) expected.*b.field = 1;
            EXPECT_EQ(extended, expected);
            EXPECT_EQ(settings, storedSettings());
        }
    }
}

}  // namespace
