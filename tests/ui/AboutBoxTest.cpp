// The about box and its link controls: colours, underline and hover by the
// mouse, opening through the seam, the error texts and fitting to the text.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "CAboutBox.h"
#include "CUrlLabel.h"
#include "MakerInfo.h"
#include "UiTestSupport.h"

namespace {

using ui_testing::TestSeam;

// The warning consists of this prefix and the error text; the blank line between them is part of
// what is compared.
const QString UnableToOpen = "Unable to open hyperlink:\n\n";

// Reads the colour from the palette by the role the label paints its text with, so no pixels need
// to be grabbed or compared.
QColor paintedColour(const QLabel& label) { return label.palette().color(label.foregroundRole()); }

// Links on a shown window of their own, moved over by the (offscreen) mouse.
class UrlLabelTest : public ::testing::Test {
  protected:
    // Leaves free space around the default link area, which covers x 40 to 339 and y 40 to 79, so
    // that the mouse can rest on the window without touching a link.
    UrlLabelTest() { host.resize(400, 200); }

    CUrlLabel* makeLink(const QString& text, const QString& url = {},
                        Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop,
                        const QRect& area = QRect(40, 40, 300, 40)) {
        // The host owns the link and deletes it at the end unless the test has done so earlier.
        // The link is not yet attached, so a test can still set what must be in place before
        // attach().
        auto* link = new CUrlLabel(seam, text, &host);
        link->setAlignment(alignment);
        link->setGeometry(area);
        link->setUrl(url);
        return link;
    }

    void showHost() {
        host.show();
        // The mouse tests need a window that is really on screen. A failed ASSERT leaves only this
        // helper, not the test that called it; the same holds for hover() and leave().
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }

    void hover(CUrlLabel* link) {
        QTest::mouseMove(link, link->rect().center());
        // Runs the event loop until the link has noticed the mouse, and fails when the time limit
        // passes first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return link->hovering(); }));
    }

    // Only the hover timer notices that the mouse has gone.
    void leave(CUrlLabel* link) {
        // This point lies within the host, but left of and below the default link area.
        QTest::mouseMove(&host, QPoint(5, 190));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !link->hovering(); }));
        // The timer has to stop with the hover, or each link once touched would go on polling.
        EXPECT_FALSE(link->hoverTimer().isActive());
    }

    // Declared before the host and so destroyed after it: links still owned by the host are gone
    // before the seam they were made with.
    TestSeam seam;
    QWidget host;
};

TEST(HyperlinkErrorTest, EveryCodeHasItsTextInTheWarning) {
    // The last three rows are codes without a text of their own, one of them negative, and show
    // the number itself. Code 0 is an error here like the others, not a success.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "The operating system is out\nof memory or resources."},
        {2, "The specified file was not found."},
        {3, "The specified path was not found."},
        {5, "The operating system denied\naccess to the specified file."},
        {8, "There was not enough memory to complete the operation."},
        {11, "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."},
        {26, "A sharing violation occurred. "},
        {27, "The filename association is\nincomplete or invalid."},
        {28, "The DDE transaction could not\nbe completed because the request timed out."},
        {29, "The DDE transaction failed."},
        {30,
         "The DDE transaction could not\nbe completed because other DDE transactions\nwere "
         "being processed."},
        {31, "There is no application associated\nwith the given filename extension."},
        {32, "The specified dynamic-link library was not found."},
        {1, "Unknown Error (1) occurred."},
        {33, "Unknown Error (33) occurred."},
        {-7, "Unknown Error (-7) occurred."},
    };
    TestSeam seam;
    CUrlLabel link(seam, "link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(hyperlinkErrorText(c.code), QString(c.text));
        // One seam serves all rows, so the message of the row before must go, or the count of one
        // below would fail from the second row on.
        seam.messages.clear();
        // Reports the code directly, without a click, so that codes can be tested which a failed
        // click does not produce here.
        link.reportOpenError(c.code);
        ASSERT_EQ(seam.messages.size(), 1u);
        EXPECT_EQ(seam.messages[0].text, UnableToOpen + c.text);
        EXPECT_EQ(seam.messages[0].icon, QMessageBox::Warning);
        EXPECT_EQ(seam.messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
}

// Hover wins over visited, and visited over the plain link colour. The visited row, for example,
// rests at (85, 26, 139), turns (255, 0, 0) under the mouse and must return to (85, 26, 139), not
// to the blue of an unvisited link.
TEST_F(UrlLabelTest, ColourFollowsHoverThenVisitedThenLink) {
    const struct {
        bool visited;
        QColor resting;
    } cases[] = {{false, QColor(0, 0, 238)}, {true, QColor(85, 26, 139)}};
    showHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visited);
        CUrlLabel* link = makeLink("Company", "example.org");
        link->attach();
        link->show();
        // Set after attaching, so the colour has to change at once: no event loop runs before the
        // next check.
        link->setVisited(c.visited);
        EXPECT_EQ(paintedColour(*link), c.resting);
        hover(link);
        EXPECT_EQ(paintedColour(*link), QColor(255, 0, 0));
        EXPECT_TRUE(link->hoverTimer().isActive());
        // The interval is in milliseconds; leave() depends on this timer and waits for several of
        // its ticks if need be.
        EXPECT_EQ(link->hoverTimer().interval(), 100);
        leave(link);
        EXPECT_EQ(paintedColour(*link), c.resting);
        // The next row puts its link in the same place, so this one must not remain there to catch
        // the mouse.
        delete link;
    }
}

TEST_F(UrlLabelTest, UnderlineFollowsMode) {
    // Mode -1 underlines only under the mouse, 0 not at all and 1 at all times. The resting state
    // is checked before and after the hover, so an underline that stays behind is noticed.
    const struct {
        int mode;
        bool resting;
        bool hovered;
    } cases[] = {{-1, false, true}, {0, false, false}, {1, true, true}};
    showHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        CUrlLabel* link = makeLink("Company", "example.org");
        link->attach();
        link->show();
        // Here the mode changes on an attached link and must show at once; the next test sets it
        // before attaching.
        link->setUnderlineMode(c.mode);
        EXPECT_EQ(link->font().underline(), c.resting);
        hover(link);
        EXPECT_EQ(link->font().underline(), c.hovered);
        leave(link);
        EXPECT_EQ(link->font().underline(), c.resting);
        delete link;
    }
}

TEST_F(UrlLabelTest, AlwaysUnderlinedWhenTheModeIsSetBeforeAttaching) {
    CUrlLabel* link = makeLink("Company", "example.org");
    link->setUnderlineMode(1);
    // Before attach() the mode is only remembered and the font stays plain; attach() then applies
    // it.
    EXPECT_FALSE(link->font().underline());
    link->attach();
    EXPECT_TRUE(link->font().underline());
}

TEST_F(UrlLabelTest, ClickOpensTheUrlAndMarksItVisited) {
    showHost();
    CUrlLabel* link = makeLink("info@example.org", "mailto:info@example.org");
    link->attach();
    link->show();
    // The hover comes first so that the checks below can show that the click ends it.
    hover(link);
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_EQ(seam.openedUrls.size(), 1u);
    EXPECT_EQ(seam.openedUrls[0], QUrl("mailto:info@example.org"));
    // The mouse still stands over the link, yet the hover is over. Otherwise red would win and
    // hide the visited colour checked below.
    EXPECT_FALSE(link->hovering());
    EXPECT_TRUE(link->visited());
    EXPECT_EQ(paintedColour(*link), QColor(85, 26, 139));
    EXPECT_EQ(seam.beeps, 0);
    EXPECT_TRUE(seam.messages.empty());
}

TEST_F(UrlLabelTest, FailedOpenBeepsReportsAndClearsAnEarlierVisit) {
    CUrlLabel* link = makeLink("Company", "example.org");
    link->attach();
    // The first click succeeds, since the link must be visited before a failure can clear that.
    QTest::mouseClick(link, Qt::LeftButton);
    ASSERT_TRUE(link->visited());

    seam.openSucceeds = false;
    QTest::mouseClick(link, Qt::LeftButton);
    // The seam records failed attempts too, so the second click makes two entries.
    ASSERT_EQ(seam.openedUrls.size(), 2u);
    EXPECT_EQ(seam.openedUrls[1], QUrl("http://example.org"));
    EXPECT_EQ(seam.beeps, 1);
    ASSERT_EQ(seam.messages.size(), 1u);
    // This is the text of code 31 in the table of HyperlinkErrorTest, behind the common prefix.
    EXPECT_EQ(seam.messages[0].text,
              "Unable to open hyperlink:\n\nThere is no application associated\nwith the "
              "given filename extension.");
    EXPECT_EQ(seam.messages[0].icon, QMessageBox::Warning);
    EXPECT_FALSE(link->visited());
    // With the visit cleared the link falls back to the unvisited blue, although the first click
    // did open it.
    EXPECT_EQ(paintedColour(*link), QColor(0, 0, 238));
}

TEST_F(UrlLabelTest, PressOutsideOrReleaseOutsideOpensNothing) {
    CUrlLabel* link = makeLink("Company", "example.org");
    link->attach();
    // The press lands in the middle of the link and the release five pixels beyond its top left
    // corner, so together they are no click. The right button is then pressed and released inside,
    // and must not open anything either.
    QTest::mousePress(link, Qt::LeftButton);
    QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
    QTest::mouseClick(link, Qt::RightButton);
    EXPECT_TRUE(seam.openedUrls.empty());
    EXPECT_FALSE(link->visited());
}

TEST_F(UrlLabelTest, TextAndUrlStandInForEachOther) {
    // Whichever of text and URL is empty takes the other's value on attach(); when both are given,
    // each stays as it is. "Company" alone thus becomes the URL too, without any check that it is
    // an address.
    const struct {
        const char* text;
        const char* url;
        const char* shownText;
        const char* takenUrl;
    } cases[] = {
        {"", "http://example.org/", "http://example.org/", "http://example.org/"},
        {"Company", "", "Company", "Company"},
        {"Company", "example.org", "Company", "example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shownText);
        CUrlLabel* link = makeLink(c.text, c.url);
        // The URL is already set here, but the tool tip appears only with attach().
        EXPECT_TRUE(link->toolTip().isEmpty());
        link->attach();
        EXPECT_EQ(link->text(), QString(c.shownText));
        EXPECT_EQ(link->url(), QString(c.takenUrl));
        EXPECT_EQ(link->toolTip(), QString(c.takenUrl));
        EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
        link->setUrl("other.example.org");
        EXPECT_EQ(link->toolTip(), "other.example.org");
        EXPECT_EQ(link->text(), QString(c.shownText));
        delete link;
    }
}

// Fitting shrinks the link to its text while the edge or centre named by its alignment stays put.
// The area spans x 40 to 339, so a right-aligned link must still end at 339 and a left-aligned one
// still begin at 40.
TEST_F(UrlLabelTest, FitToTextKeepsTheEdgeOfItsAlignment) {
    enum Kept { Left, Right, Centre, None };
    const struct {
        Qt::Alignment alignment;
        bool autoFit;
        Kept horizontal;
        bool keepsVerticalCentre;
    } cases[] = {
        {Qt::AlignLeft | Qt::AlignTop, true, Left, false},
        {Qt::AlignRight | Qt::AlignTop, true, Right, false},
        {Qt::AlignHCenter | Qt::AlignTop, true, Centre, false},
        {Qt::AlignHCenter | Qt::AlignVCenter, true, Centre, true},
        {Qt::AlignHCenter | Qt::AlignTop, false, None, false},
    };
    const QRect area(40, 40, 300, 40);
    for (const auto& c : cases) {
        // Doubling the alignment leaves the lowest bit for autoFit, so the two rows with the same
        // alignment get different numbers, 73 and 72.
        SCOPED_TRACE(int(c.alignment) * 2 + c.autoFit);
        CUrlLabel* link = makeLink("Company", "example.org", c.alignment, area);
        // Must come before attach(), which does the fitting.
        link->setAutoFit(c.autoFit);
        link->attach();
        const QRect fitted = link->geometry();
        // Without auto fit the area stays exactly as given, so there is no text size to compare
        // with.
        if (c.horizontal == None) {
            EXPECT_EQ(fitted, area);
            delete link;
            continue;
        }
        // The label's own measure of its text, within a pixel of rounding.
        const QSize text = link->sizeHint();
        EXPECT_NEAR(fitted.width(), text.width(), 1);
        EXPECT_NEAR(fitted.height(), text.height(), 1);
        // Makes sure that the link really shrank: one left at its full area would pass every edge
        // check below.
        EXPECT_LT(fitted.width(), area.width());
        switch (c.horizontal) {
            case Left:
                EXPECT_EQ(fitted.left(), area.left());
                break;
            case Right:
                EXPECT_EQ(fitted.right(), area.right());
                break;
            // Only Centre arrives here, as None has already gone on to the next row.
            default:
                EXPECT_EQ(fitted.center().x(), area.center().x());
                break;
        }
        if (c.keepsVerticalCentre) {
            EXPECT_EQ(fitted.center().y(), area.center().y());
        } else {
            // Without vertical centring the top edge stays at y 40 and the height shrinks from
            // below.
            EXPECT_EQ(fitted.top(), area.top());
        }
        delete link;
    }
}

TEST(AboutBoxTest, ShowsProductVersionAndTheMakersLinks) {
    TestSeam seam;
    CAboutBox box(seam);
    EXPECT_EQ(box.objectName(), "CAboutBox");

    // The box's controls are found by object name, which is a number written as a string. A
    // missing one gives null, so each is asserted before it is used.
    auto* product = box.findChild<QLabel*>("1003");
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->text(), "Obscurion");
    EXPECT_TRUE(product->font().bold());
    auto* version = box.findChild<QLabel*>("1017");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "Version 1.1");

    auto* web = box.findChild<CUrlLabel*>("1020");
    auto* mail = box.findChild<CUrlLabel*>("1019");
    ASSERT_NE(web, nullptr);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(web->text(), maker_info::CompanyName);
    EXPECT_EQ(web->url(), maker_info::WebAddress);
    // An unattached link has no tool tip, so this also shows that the box has attached its links.
    EXPECT_EQ(web->toolTip(), maker_info::WebAddress);
    EXPECT_EQ(mail->text(), maker_info::MailAddress);
    EXPECT_EQ(mail->url(), QString("mailto:") + maker_info::MailAddress);
    EXPECT_EQ(mail->toolTip(), mail->url());
    // The company line lies above the mail line, both within the box.
    EXPECT_LT(web->geometry().bottom(), mail->geometry().top());
    EXPECT_TRUE(box.rect().contains(web->geometry()));
    EXPECT_TRUE(box.rect().contains(mail->geometry()));

    // The icon is not looked up by name: one label with a picture is enough, whichever it is.
    bool iconShown = false;
    for (const QLabel* label : box.findChildren<QLabel*>()) {
        iconShown = iconShown || !label->pixmap().isNull();
    }
    EXPECT_TRUE(iconShown);
}

TEST(AboutBoxTest, ClickOnALinkOpensTheMakersAddress) {
    const struct {
        const char* id;
        QUrl opened;
    } cases[] = {
        {"1019", QUrl(QString("mailto:") + maker_info::MailAddress)},
        {"1020", QUrl(QString("http://") + maker_info::WebAddress)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Each link gets a new seam and box, so that the single opened URL can only come from this
        // click.
        TestSeam seam;
        CAboutBox box(seam);
        auto* link = box.findChild<CUrlLabel*>(c.id);
        ASSERT_NE(link, nullptr);
        QTest::mouseClick(link, Qt::LeftButton);
        ASSERT_EQ(seam.openedUrls.size(), 1u);
        EXPECT_EQ(seam.openedUrls[0], c.opened);
        EXPECT_TRUE(link->visited());
        EXPECT_EQ(paintedColour(*link), QColor(85, 26, 139));
    }
}

TEST(AboutBoxTest, CloseAndEscapeEndIt) {
    const struct {
        bool escape;
        int result;
    } cases[] = {{false, QDialog::Accepted}, {true, QDialog::Rejected}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.escape);
        TestSeam seam;
        CAboutBox box(seam);
        const int result = ui_testing::execWith(box, [&] {
            if (c.escape) {
                QTest::keyClick(&box, Qt::Key_Escape);
            } else {
                QTest::mouseClick(box.findChild<QPushButton*>("1"), Qt::LeftButton);
            }
            // Ends a box that ignored the key or the click, so that the test fails, not hangs.
            if (box.isVisible()) box.done(-1);
        });
        // Neither expected result is -1, so a box that had to be ended by force cannot pass.
        EXPECT_EQ(result, c.result);
    }
}

}  // namespace
