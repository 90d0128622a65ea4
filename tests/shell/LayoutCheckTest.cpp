// The layout check that runs at every screenshot, against small windows made to show each fault
// it knows and the look-alikes it must let pass.
#include "shell/LayoutCheck.h"
#include "shell/QtTestApp.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace vt {
namespace {

// Its 36 characters stay under the length at which reports shorten a text, so a fault's text can
// be compared with it directly.
constexpr const char* kLongSentence = "A sentence much too long for its box";

// Builds a real window from a snippet of QML. The fixture holds one window at a time: a second
// call of show destroys the previous one, and a reference to it must not be used after that.
class LayoutCheckTest : public ::testing::Test {
protected:
    // A window 240 x 120 holding `body`.
    QQuickWindow& show(const QString& body, int width = 240) {
        component_ = std::make_unique<QQmlComponent>(&engine_);
        // The body goes in after the width, so a percent sign followed by a digit in it is not
        // replaced by the width.
        component_->setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\n"
                                           "Window { width: %1; height: 120; visible: true\n%2\n}")
                                .arg(width)
                                .arg(body)
                                .toUtf8(),
                            QUrl(QStringLiteral("qrc:/test/LayoutFixture.qml")));
        // create() hands the object to the caller, here to window_. A snippet with an error gives
        // null, and the exception below carries the QML error text instead of letting the test run
        // on without a window.
        window_.reset(qobject_cast<QQuickWindow*>(component_->create()));
        if (!window_) throw std::runtime_error(component_->errorString().toStdString());
        // Rendering a frame makes rows, columns and lists place their items; the image itself is
        // not used. Without it the check could read positions that are not settled yet.
        window_->grabWindow();  // laid out
        return *window_;
    }

    // The members are in order of need: the application must exist before the engine and the
    // window, and since members are destroyed in reverse, the window goes first, then its
    // component, then the engine.
    QApplication& app_ = test::qtApp();
    QQmlEngine engine_;
    std::unique_ptr<QQmlComponent> component_;
    std::unique_ptr<QQuickWindow> window_;
};

// Runs one table of small scenes through checkLayout, most faults standing near a scene that looks
// alike but is sound.
TEST_F(LayoutCheckTest, FindsCutMisplacedAndOverlappingTextsAndNothingElse) {
    struct Case {
        const char* name;
        QString body;
        const char* problem;  // empty: no fault
    };
    const QString sentence = QString::fromLatin1(kLongSentence);
    // The figures are chosen to fall on one side of a limit. The padded text is its natural width
    // less 8, so its padding leaves the glyphs 8 too little. The flickable's text at 120 lies past
    // a content height of 100. A row spacing of 8 clears the gap of 6 asked of an elided text. The
    // two title cases name their font, because where a title wraps depends on its metrics. The
    // address that may break has zero-width spaces, which are neither letters nor digits.
    const Case cases[] = {
        {"a text cut by its box", QStringLiteral("Text { width: 60; text: \"%1\" }").arg(sentence),
         "is wider than its box and not elided"},
        {"an elided text", QStringLiteral("Text { width: 60; elide: Text.ElideRight; text: \"%1\" }").arg(sentence), ""},
        {"padding takes room from the text",
         QStringLiteral("Text { width: implicitWidth; rightPadding: 8; text: \"Padded\"; Component.onCompleted: width = width - 8 }"),
         "is wider than its box"},
        {"a wrapped text higher than its box",
         QStringLiteral("Text { width: 100; height: 16; wrapMode: Text.Wrap; text: \"%1\" }").arg(sentence),
         "is taller than its box"},
        {"a wrapped text elided to its height",
         QStringLiteral("Text { width: 100; height: 32; wrapMode: Text.Wrap; elide: Text.ElideRight; text: \"%1 %1 %1\" }")
             .arg(sentence),
         ""},
        {"two texts over each other", QStringLiteral("Text { text: \"First text\" } Text { x: 30; y: 4; text: \"Second text\" }"),
         "overlaps \"Second text\""},
        {"two texts side by side", QStringLiteral("Row { Text { text: \"First\" } Text { text: \"Second\" } }"), ""},
        {"a text out of its clipping parent",
         QStringLiteral("Item { width: 100; height: 40; clip: true; Text { x: 60; text: \"Half outside\" } }"),
         "leaves its clipping parent"},
        {"a text below the window's edge", QStringLiteral("Text { y: 110; text: \"Below the edge\" }"), "leaves the window"},
        {"rows a list scrolled half out of view",
         QStringLiteral("ListView { width: 200; height: 50; clip: true; contentY: 33; model: 20; "
                        "delegate: Text { text: \"Row \" + index } }"),
         ""},
        {"a row wider than its list",
         QStringLiteral("ListView { width: 100; height: 50; clip: true; model: 3; "
                        "delegate: Text { text: \"A row far wider than its list \" + index } }"),
         "leaves its scrolling parent"},
        {"a text beyond what its flickable scrolls to",
         QStringLiteral("Flickable { width: 200; height: 50; contentHeight: 100; clip: true; "
                        "Text { y: 120; text: \"Beyond the content\" } }"),
         "lies beyond the content of its scrolling parent"},
        {"a button too narrow for its label", QStringLiteral("Button { width: 50; text: \"Download Update\" }"), "button"},
        {"a button that fits its label", QStringLiteral("Button { text: \"Download Update\" }"), ""},
        {"hidden and transparent texts",
         QStringLiteral("Text { visible: false; x: 300; text: \"Hidden\" } Text { opacity: 0; x: 300; text: \"Clear\" } "
                        "Item { opacity: 0; Text { x: 300; text: \"Inside a clear item\" } } Text { x: 300; text: \"\" }"),
         ""},
        {"a popup over a text",
         QStringLiteral("Text { text: \"Under the popup\" } "
                        "Popup { visible: true; width: 200; height: 60; Text { text: \"In the popup\" } }"),
         ""},
        {"a text outside its popup",
         QStringLiteral("Popup { visible: true; width: 100; height: 60; padding: 0; Text { x: 70; text: \"Outside\" } }"),
         "leaves its popup"},
        {"a title with its last word alone",
         QStringLiteral("Text { width: 180; wrapMode: Text.Wrap; font.family: \"DejaVu Sans\"; font.pixelSize: 22; "
                        "font.bold: true; text: \"Welcome to Vellumtide\" }"),
         "leaves \"Vellumtide\" alone on its last line, below \"Welcome to\""},
        {"a title in two lines of several words",
         QStringLiteral("Text { width: 180; wrapMode: Text.Wrap; font.family: \"DejaVu Sans\"; font.pixelSize: 22; "
                        "font.bold: true; text: \"Welcome to\\nour Vellumtide\" }"),
         ""},
        {"a small text with its last word alone",
         QStringLiteral("Text { width: 200; wrapMode: Text.Wrap; font.pixelSize: 13; "
                        "text: \"You can review the reasoning anytime in the activity log.\" }"),
         ""},
        {"an elided text running into the next",
         QStringLiteral("Row { Text { width: 80; elide: Text.ElideRight; text: \"%1\" } Text { text: \"Connected\" } }")
             .arg(sentence),
         "is elided against \"Connected\" (Text) with 2.5 px between them"},
        {"an elided text with room before the next",
         QStringLiteral("Row { spacing: 8; Text { width: 80; elide: Text.ElideRight; text: \"%1\" } "
                        "Text { text: \"Connected\" } }")
             .arg(sentence),
         ""},
        {"an elided text above the next", QStringLiteral("Column { Text { width: 80; elide: Text.ElideRight; text: \"%1\" } "
                                                         "Text { text: \"Connected\" } }")
                                              .arg(sentence),
         ""},
        {"two texts side by side with no gap, neither cut",
         QStringLiteral("Row { Text { text: \"Gmail\" } Text { text: \"\u00b7 App Password\" } }"), ""},
        {"a headline that breaks an address inside a word",
         QStringLiteral("Text { width: 200; wrapMode: Text.Wrap; font.bold: true; "
                        "text: \"Remove alexandra.whitfield@correspondence.mail.example?\" }"),
         "is a headline that breaks a word"},
        {"a headline that breaks an address where it may",
         QStringLiteral("Text { width: 200; wrapMode: Text.Wrap; font.bold: true; "
                        "text: \"Remove alexandra.whitfield\u200b@correspondence\u200b.mail\u200b.example?\" }"),
         ""},
        {"a body text that breaks a long word",
         QStringLiteral("Text { width: 200; wrapMode: Text.Wrap; "
                        "text: \"Remove alexandra.whitfield@correspondence.mail.example?\" }"),
         ""},
        {"a field scrolling a long address",
         QStringLiteral("TextField { width: 80; text: \"first.middle.last@department.example.test\" }"), ""},
    };
    for (const Case& c : cases) {
        // Adds the scene's name to a failure, which would otherwise point at the same line
        // whichever scene it came from.
        SCOPED_TRACE(c.name);
        // Replaces the window of the scene before, so nothing carries over from one to the next.
        QQuickWindow& window = show(c.body);
        const auto faults = test::checkLayout(window);
        const std::string found = test::describe(faults);
        // A sound scene must give no fault at all. A faulty one must give the expected words
        // somewhere in the report, and further faults beside them are accepted.
        if (*c.problem == '\0')
            EXPECT_TRUE(faults.empty()) << found;
        else
            EXPECT_NE(found.find(c.problem), std::string::npos) << found;
    }
}

// Follows one cut text from the fault's fields to the message of a failed screenshot.
TEST_F(LayoutCheckTest, AScreenshotOfACutTextFailsNamingTheTextAndWhereItIs) {
    // The window is 300 wide so that the text, starting at 20 and running past its label's 120,
    // still ends inside it. The cut by its own box is then the single fault.
    QQuickWindow& window = show(QStringLiteral("Label { objectName: \"reason\"; x: 20; y: 30; width: 120; text: \"%1\" }")
                                    .arg(QString::fromLatin1(kLongSentence)),
                                300);
    const auto faults = test::checkLayout(window);
    std::cout << "The check's report of the cut text:\n" << test::describe(faults);
    // ASSERT ends the test here if the count is wrong, as the lines below index the first fault.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].text, kLongSentence);
    // No parent has an object name, so the description ends with the label's own.
    EXPECT_EQ(faults[0].item, "Label \"reason\"");
    // The label lies directly in the window, so its x and y are also its place in window
    // coordinates.
    EXPECT_EQ(faults[0].rect.topLeft(), QPointF(20, 30));
    // Passes when the screenshot raises exactly one non-fatal failure containing these words, so
    // the expected failure does not fail this test. The words follow the line format of describe:
    // the text, the item in brackets, then the position with one decimal.
    EXPECT_NONFATAL_FAILURE(test::screenshot(window, "layout-check-cut"),
                            "\"A sentence much too long for its box\" (Label \"reason\") at 20.0,30.0");
}

// The text is always 100 narrower than the window: it has 200 at the first size, where it fits,
// and 100 at the narrow one, where it is cut.
TEST_F(LayoutCheckTest, AScreenshotChecksTheNarrowestSizeTooAndGivesTheWindowItsSizeBack) {
    QQuickWindow& window =
        show(QStringLiteral("Text { width: parent.width - 100; text: \"Fits in two hundred\" }"), 300);
    // Taken before a narrowest size is set, to show that the layout is sound at 300.
    test::screenshot(window, "layout-check-wide");  // fits: no failure
    test::setNarrowestSize(window, QSize(200, 120));
    // The message must name the screenshot and the size at which the text was cut, since the same
    // window is sound at its own size.
    EXPECT_NONFATAL_FAILURE(test::screenshot(window, "layout-check-narrow"), "layout-check-narrow at 200 x 120");
    // The window must come back to 300 x 120, or whatever the test did next would run at the
    // narrow size.
    EXPECT_EQ(window.size(), QSize(300, 120));
    // The size alone is not enough: the text must also have been laid out again at its full 200.
    EXPECT_TRUE(test::checkLayout(window).empty());
}

}  // namespace
}  // namespace vt
