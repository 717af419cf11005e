// The value input dialog driven as a user would: typing, clicks and keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <string>

#include "CValueInputDlg.h"
#include "UiTestSupport.h"

namespace {

using ui_testing::TestSeam;

// Controls are found by object name, which is their numeric id as text; findChild gives null when
// no child of that type has it.
QLineEdit* valueEdit(QWidget& dialog) { return dialog.findChild<QLineEdit*>("1037"); }
QPushButton* button(QWidget& dialog, int id) {
    return dialog.findChild<QPushButton*>(QString::number(id));
}

// Replaces the edit's text by typing.
void typeInto(QLineEdit* edit, const QString& text) {
    // Ctrl+A selects the old text, so the next key replaces it instead of adding to it.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    // An empty string would send no keys and leave the old text selected but in place, so Delete
    // clears it.
    if (text.isEmpty()) {
        QTest::keyClick(edit, Qt::Key_Delete);
    } else {
        QTest::keyClicks(edit, text);
    }
}

TEST(ValueInputDialogTest, OkReturnsTheTypedValueUpToSixtyFourCharacters) {
    struct Case {
        const char* name;
        QString typed;
        std::string expected;
        bool enterInEdit;
    };
    const QString sixtyFour(64, 'a');
    // The last case types 64 times a and then b; the expected value ends before the b, so the
    // extra key must be dropped without a message.
    const Case cases[] = {
        {"empty", "", "", false},
        {"a name", "Dr. Who", "Dr. Who", false},
        {"a name, Enter in the edit", "Dr. Who", "Dr. Who", true},
        {"64 characters", sixtyFour, std::string(64, 'a'), false},
        {"a 65th cannot be typed", sixtyFour + "b", std::string(64, 'a'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSeam seam;
        CValueInputDlg dialog(seam);
        dialog.setCaption("Physicians Name");
        dialog.setValue("Obscurion");
        dialog.show();
        // Makes sure there is an old text to replace; otherwise the empty case would pass without
        // typing having done anything.
        ASSERT_EQ(valueEdit(dialog)->text(), "Obscurion");

        typeInto(valueEdit(dialog), c.typed);
        if (c.enterInEdit) {
            QTest::keyClick(valueEdit(dialog), Qt::Key_Return);
        } else {
            QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
        }

        // A new dialog's result is Rejected, so Accepted can only come from the click or the Enter
        // key.
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.value(), c.expected);
        EXPECT_EQ(dialog.caption(), "Physicians Name");
        EXPECT_TRUE(seam.messages.empty());
    }
}

TEST(ValueInputDialogTest, StoredValueLongerThanSixtyFourIsRefusedAtOk) {
    TestSeam seam;
    CValueInputDlg dialog(seam);
    // One character over the limit, set by code because typing stops at 64.
    const std::string tooLong(65, 'x');
    dialog.setValue(tooLong);
    dialog.show();
    EXPECT_EQ(valueEdit(dialog)->text().toStdString(), tooLong);  // shown whole, not cut

    QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
    EXPECT_EQ(seam.messageTexts(),
              std::vector<QString>{"Please enter no more than 64 characters."});
    // The refusal keeps the dialog open with its value intact, so the same dialog can be corrected
    // and accepted below.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.value(), tooLong);

    // Shortened by one character, the value is taken.
    QTest::keyClick(valueEdit(dialog), Qt::Key_End);
    // End put the cursor behind the last x, so Backspace removes exactly one: 65 becomes 64.
    QTest::keyClick(valueEdit(dialog), Qt::Key_Backspace);
    QTest::mouseClick(button(dialog, 1), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.value(), std::string(64, 'x'));
    // Still the one message from the first click; the accepted second click added none.
    EXPECT_EQ(seam.messages.size(), 1u);
}

TEST(ValueInputDialogTest, CancelReturnsTheCallersValueUntouched) {
    // Each way of leaving is run on a fresh dialog and must give the same outcome.
    const std::pair<const char*, std::function<void(CValueInputDlg&)>> ways[] = {
        {"Cancel", [](CValueInputDlg& d) { QTest::mouseClick(button(d, 2), Qt::LeftButton); }},
        {"Escape", [](CValueInputDlg& d) { QTest::keyClick(valueEdit(d), Qt::Key_Escape); }},
        {"close request", [](CValueInputDlg& d) { d.close(); }},
    };
    // Had Cancel read the controls, the value would be "typed".
    const std::string stored(70, 's');
    // The stored 70 characters are over the limit as well, so an empty message list at the end
    // shows that leaving this way does not run OK's length check.
    for (const auto& [name, end] : ways) {
        SCOPED_TRACE(name);
        TestSeam seam;
        CValueInputDlg dialog(seam);
        dialog.setValue(stored);
        dialog.show();
        typeInto(valueEdit(dialog), "typed");

        end(dialog);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        // Rejected is also the result of a dialog that has not ended, so it is the hidden window
        // that proves the dialog closed.
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.value(), stored);
        EXPECT_TRUE(seam.messages.empty());
    }
}

TEST(ValueInputDialogTest, GroupBoxShowsExactlyTheCaption) {
    for (const char* caption : {"Physicians Name", "Institution Name"}) {
        SCOPED_TRACE(caption);
        TestSeam seam;
        CValueInputDlg dialog(seam);
        auto* group = dialog.findChild<QGroupBox*>("1003");
        ASSERT_NE(group, nullptr);
        // The title before any caption is set; seeing it change below shows that setCaption
        // reaches the group box.
        EXPECT_EQ(group->title(), "Static");
        dialog.setCaption(caption);
        dialog.show();
        EXPECT_EQ(group->title(), caption);
    }
}

// The value is what the dialog is for: it opens in the edit, and Tab goes
// on as the eye does, to OK and Cancel below it.
TEST(ValueInputDialogTest, OpensWithFocusOnTheEditAndTabsThroughEditOkCancel) {
    TestSeam seam;
    CValueInputDlg dialog(seam);
    dialog.setCaption("Institution Name");
    dialog.setValue("Obscurion");
    std::vector<QWidget*> focusChain;
    // The steps run inside the dialog's event loop while this call blocks, so the locals captured
    // by reference are still alive.
    const int result = ui_testing::execWith(dialog, [&] {
        // Without an active window there is no dependable focus. Rejecting ends the loop, and the
        // empty chain then fails the comparison below instead of leaving the test hanging.
        if (!QTest::qWaitForWindowActive(&dialog)) return dialog.reject();
        focusChain.push_back(QApplication::focusWidget());
        // Three Tabs after the starting entry give four entries: edit, OK, Cancel and the edit
        // again.
        for (int step = 0; step < 3; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            focusChain.push_back(QApplication::focusWidget());
        }
        // Back in the edit after a round: Enter accepts.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // If Enter did not close the dialog, exec would never return; rejecting ends it and the
        // result check reports the failure.
        if (dialog.isVisible()) dialog.reject();
    });
    // Compared by pointer, so the focus must be on these very widgets; the dialog still exists
    // after exec, and its children can be looked up.
    const std::vector<QWidget*> expected = {valueEdit(dialog), button(dialog, 1), button(dialog, 2),
                                            valueEdit(dialog)};
    EXPECT_EQ(focusChain, expected);
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(dialog.value(), "Obscurion");
}

}  // namespace
