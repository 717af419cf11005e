// Every window of the program as the desktop and the keyboard meet it: the
// window manager's frame and a title that names it, the first focus, a tab
// order that follows what the eye sees, and a name for each control.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLayout>
#include <QPushButton>
#include <QSet>
#include <QtTest/QTest>
#include <functional>
#include <memory>
#include <utility>

#include "CAboutBox.h"
#include "CAnonymizerDlg.h"
#include "CFolderChooser.h"
#include "CProgressDlg.h"
#include "CValueInputDlg.h"
#include "OptionDialog.h"
#include "UiTestSupport.h"

namespace {

using namespace ui_testing;

// A window made for a test, with what it needs kept alive beside it.
struct Made {
    std::unique_ptr<QDialog> window;
    std::shared_ptr<void> keep;
};

struct WindowCase {
    const char* what;
    std::function<Made(TestSeam&, CAnonymizerDlg&)> make;
    QString title;
    // Shown for the test (the progress dialog is not: showing starts its run).
    bool shown;
    // The tab stops by object name, from the first focus on.
    std::vector<QString> tabStops;
};

std::vector<WindowCase> windowCases() {
    return {
        {"main window",
         [](TestSeam& seam, CAnonymizerDlg&) {
             return Made{std::make_unique<CAnonymizerDlg>(seam), nullptr};
         },
         "Obscurion",
         true,
         {"1001", "1002", "1016", "1014", "1015", "1017", "1018", "1004", "1007", "1026", "1027",
          "1000", "2", "1"}},
        {"options",
         [](TestSeam& seam, CAnonymizerDlg& main) {
             return Made{std::make_unique<OptionDialog>(main.settings(), main.log(), seam, &main,
                                                        &main.extendedSettings()),
                         nullptr};
         },
         "Obscurion – Options",
         true,
         {"1", "2", "1023", "1029", "1012", "1035", "1033", "1027", "1031", "1030", "1032", "1028",
          "1034", "1036", "1039", "1040", "1041", "1037", "1038"}},
        {"value input",
         [](TestSeam& seam, CAnonymizerDlg& main) {
             auto input = std::make_unique<CValueInputDlg>(seam, &main);
             input->setCaption("Institution Name");
             return Made{std::move(input), nullptr};
         },
         "Obscurion – Institution Name",
         true,
         {"1037", "1", "2"}},
        {"progress",
         [](TestSeam& seam, CAnonymizerDlg& main) {
             return Made{std::make_unique<CProgressDlg>(main, seam, &main), nullptr};
         },
         "Obscurion – Progress",
         false,
         {"2"}},
        {"about box",
         [](TestSeam& seam, CAnonymizerDlg& main) {
             return Made{std::make_unique<CAboutBox>(seam, &main), nullptr};
         },
         "Obscurion – About",
         true,
         {"1"}},
        {"folder chooser",
         [](TestSeam& seam, CAnonymizerDlg& main) {
             auto chooser = std::make_shared<CFolderChooser>(
                 "Obscurion – Input folder", "Choose a directory to scan", "", &main, seam);
             auto window = std::make_unique<CFolderChooserWnd>(
                 *chooser, "Obscurion – Input folder", "Choose a directory to scan", "", &main);
             return Made{std::move(window), chooser};
         },
         "Obscurion – Input folder",
         false,
         {"14148", "14145", "1", "2"}},
    };
}

bool isTabStop(const QWidget* widget) { return widget->focusPolicy() & Qt::TabFocus; }

// The tab stops of `first`'s window from `first` on, once round, as Tab
// moves through them (disabled ones too: they are in the order all the same).
std::vector<QWidget*> tabCycle(QWidget* first) {
    std::vector<QWidget*> cycle;
    QWidget* widget = first;
    do {
        cycle.push_back(widget);
        do {
            widget = widget->nextInFocusChain();
        } while (widget != first && !(isTabStop(widget) && widget->window() == first->window()));
    } while (widget != first && cycle.size() < 100);
    return cycle;
}

// Runs `check` on each of the program's windows, made and (where it may
// be) shown as the program shows it.
void forEachWindow(const std::function<void(const WindowCase&, QDialog&)>& check) {
    for (const WindowCase& c : windowCases()) {
        SCOPED_TRACE(c.what);
        WorkingDirectory cwd;
        TestSeam seam;
        CAnonymizerDlg main(seam);
        Made made = c.make(seam, main);
        QDialog& window = *made.window;
        if (c.shown) window.show();
        if (window.layout()) window.layout()->activate();
        check(c, window);
        window.hide();
        main.endSession();
    }
}

TEST(DialogWindows, EveryWindowHasTheDesktopsFrameAndATitleThatNamesIt) {
    forEachWindow([](const WindowCase& c, QDialog& window) {
        EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(window.isWindow());
        // A title bar: the window type's own, or one asked for.
        EXPECT_TRUE(!(window.windowFlags() & Qt::CustomizeWindowHint) ||
                    (window.windowFlags() & Qt::WindowTitleHint));
        EXPECT_EQ(window.windowTitle(), c.title);
    });
}

// The main window is a window of its own, closed from its title bar as before.
TEST(DialogWindows, TheMainWindowHasATitleBarWithItsCloseButton) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg dialog(seam);
    EXPECT_EQ(dialog.windowType(), Qt::Window);
    for (const Qt::WindowType hint :
         {Qt::WindowTitleHint, Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint}) {
        EXPECT_TRUE(dialog.windowFlags() & hint) << hint;
    }
    // Its close request still opens the options, as Escape does.
    dialog.show();
    dialog.close();
    EXPECT_EQ(seam.shownDialogs, std::vector<QString>{"OptionDialog"});
    EXPECT_TRUE(dialog.isVisible());
    dialog.endSession();
}

// Tab goes as the eye does: from the first focus through the table, each
// control below its predecessor or beside it on the right, once round from
// the top.
TEST(DialogWindows, TabFollowsWhatTheEyeSeesFromTheFirstFocus) {
    forEachWindow([](const WindowCase& c, QDialog& window) {
        QWidget* first =
            window.findChild<QWidget*>(c.tabStops.front(), Qt::FindChildrenRecursively);
        ASSERT_NE(first, nullptr);
        if (c.shown) {
            EXPECT_EQ(window.focusWidget(), first);
        }
        const std::vector<QWidget*> cycle = tabCycle(first);
        std::vector<QString> names;
        for (QWidget* widget : cycle) names.push_back(widget->objectName());
        EXPECT_EQ(names, c.tabStops);

        // Once round from the top left: the positions only move on.
        const auto place = [&window](QWidget* widget) {
            const QPoint at = widget->mapTo(&window, QPoint(0, 0));
            return std::pair(at.y(), at.x());
        };
        const auto top = std::min_element(cycle.begin(), cycle.end(), [&](QWidget* a, QWidget* b) {
            return place(a) < place(b);
        });
        std::vector<QWidget*> seen(top, cycle.end());
        seen.insert(seen.end(), cycle.begin(), top);
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_LT(place(seen[i - 1]), place(seen[i]))
                << seen[i - 1]->objectName().toStdString() << " before "
                << seen[i]->objectName().toStdString();
        }
    });
}

// Each control has a name of its own for a screen reader.
TEST(DialogWindows, EveryControlHasAnAccessibleNameOfItsOwn) {
    forEachWindow([](const WindowCase&, QDialog& window) {
        QSet<QString> names;
        int stops = 0;
        for (QWidget* widget : window.findChildren<QWidget*>()) {
            if (!isTabStop(widget) || widget->isWindow()) continue;
            ++stops;
            const QString name = widget->accessibleName();
            EXPECT_FALSE(name.trimmed().isEmpty()) << widget->objectName().toStdString();
            EXPECT_FALSE(names.contains(name)) << name.toStdString();
            names.insert(name);
        }
        EXPECT_GT(stops, 0);
    });
}

// The fields are named after their labels, the buttons beside a box after
// what they are for, the boxes after their texts.
TEST(DialogWindows, ControlsAreNamedAfterTheirLabelsAndTexts) {
    WorkingDirectory cwd;
    TestSeam seam;
    CAnonymizerDlg main(seam);
    OptionDialog options(main.settings(), main.log(), seam, &main, &main.extendedSettings());
    CValueInputDlg input(seam, &main);
    input.setCaption("Physicians Name");
    input.show();
    const struct {
        QWidget* window;
        const char* id;
        QString name;
    } cases[] = {
        {&main, "1001", "Input"},
        {&main, "1014", "Output"},
        {&main, "1004", "New Patient Name"},
        {&main, "1007", "New Patient ID"},
        {&main, "1000", "Start to anonymize"},
        {&main, "1016", "anonymize a single file"},
        {&options, "1023", "Enable logging"},
        {&options, "1031", "Edit the physicians' name"},
        {&options, "1032", "Edit the institution's name"},
        {&options, "1041", "Choose the region rules"},
        {&options, "1", "OK"},
        {&input, "1037", "Physicians Name"},
    };
    for (const auto& c : cases) {
        auto* widget = c.window->findChild<QWidget*>(c.id);
        ASSERT_NE(widget, nullptr) << c.id;
        EXPECT_EQ(widget->accessibleName(), c.name) << c.id;
    }
    input.hide();
    main.endSession();
}

}  // namespace
