// The contrast check of small texts that runs at every screenshot, against small windows made to
// show what it must find and what it must let pass.
#include "shell/ApplicationStyle.h"
#include "shell/ColourCheck.h"
#include "shell/IconContrast.h"
#include "shell/QtTestApp.h"

#include <QApplication>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

namespace vt {
namespace {

class ColourCheckTest : public ::testing::Test {
protected:
    // A window 240 x 120 of colour `ground` holding `body`.
    QQuickWindow& show(const QString& ground, const QString& body) {
        component_ = std::make_unique<QQmlComponent>(&engine_);
        component_->setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\n"
                                           "Window { width: 240; height: 120; visible: true; color: \"%1\"\n%2\n}")
                                .arg(ground, body)
                                .toUtf8(),
                            QUrl(QStringLiteral("qrc:/test/ColourFixture.qml")));
        window_.reset(qobject_cast<QQuickWindow*>(component_->create()));
        if (!window_) throw std::runtime_error(component_->errorString().toStdString());
        return *window_;
    }

    QApplication& app_ = test::qtApp();
    QQmlEngine engine_;
    std::unique_ptr<QQmlComponent> component_;
    std::unique_ptr<QQuickWindow> window_;
};

QString text(const QString& colour, int pixels, const QString& more = {},
             const QString& words = QStringLiteral("~2 GB disk space")) {
    return QStringLiteral("Text { x: 10; y: 10; text: \"%4\"; font.family: \"DejaVu Sans\"; "
                          "font.pixelSize: %1; color: \"%2\"; %3 }")
        .arg(pixels)
        .arg(colour, more, words);
}

TEST_F(ColourCheckTest, FindsFaintSmallTextsAndLetsTheReadableOnesPass) {
    struct Case {
        const char* name;
        QString ground;
        QString body;
        double contrast;  // of the one faint text found; 0: none found
    };
    // What a card or tab lays under its caption: a fill of `colour` holding `body`.
    const auto on = [](const QString& colour, const QString& body) {
        return QStringLiteral("Rectangle { width: 240; height: 60; color: \"%1\"; %2 }").arg(colour, body);
    };
    const QString rulesCaption = QStringLiteral("You can always change this later in Settings.");
    // Contrasts are of the text's strokes as the picture shows them: a 10-pixel text's thin
    // strokes are drawn lighter than its colour (the cores of its strokes are measured).
    const Case cases[] = {
        // The secondary texts as they were drawn, in both appearances.
        {"light grey on the light window", "#ececec", text("#8e8e93", 10), 2.49},
        {"dark grey on the dark window", "#29292b", text("#74747a", 11), 3.02},
        // As the screenshots measured them before: #8e8e8e on #ececec, #747474 on #292929.
        {"the measured light secondary", "#ececec", text("#8e8e8e", 10), 2.50},
        {"the measured dark secondary", "#292929", text("#747474", 11), 3.01},
        // Colours that reach 4.5:1 as declared, and whose strokes do not.
        {"a caption colour of 5.4:1 drawn in thin strokes", "#ececec", text("#5f5f66", 10), 4.47},
        {"the rules screen's caption as it was drawn", "#ececec", text("#5d5d63", 10, {}, rulesCaption), 4.31},
        {"a disk space caption on a selected card's tint, light", "#ececec", on("#d9e0e8", text("#5d5d63", 10)), 4.15},
        {"a disk space caption on a selected card's tint, dark", "#29292b", on("#2d343c", text("#a0a0a6", 10)), 4.30},
        {"a caption colour that reads", "#ececec", text("#515157", 10, {}, rulesCaption), 0},
        {"a caption on a selected card that reads, light", "#ececec", on("#ebf1f8", text("#515157", 10)), 0},
        {"a caption on a selected card that reads, dark", "#29292b", on("#232932", text("#a8a8ae", 10)), 0},
        {"a faint text of 14 pixels is not held to it", "#ececec", text("#8e8e93", 14), 0},
        {"a text's opacity counts", "#ececec", text("#1d1d1f", 10, "opacity: 0.4"), 2.19},
        {"a parent's opacity counts", "#ececec", "Item { opacity: 0.4; " + text("#1d1d1f", 10) + " }", 2.19},
        {"a disabled text needs 3:1", "#ffffff", text("#77777c", 10, "enabled: false"), 0},
        {"a disabled text fainter than 3:1", "#ffffff", text("#b0b0b0", 10, "enabled: false"), 2.02},
        {"on a fill of its own",
         "#ececec", "Rectangle { width: 120; height: 40; color: \"#3d95ff\"; " + text("white", 9) + " }", 2.58},
        // Measured where its words are: a wide label's box is mostly the dark panel to its right.
        {"against what is under its words", "#ffffff",
         "Rectangle { x: 80; width: 160; height: 120; color: \"#202020\" } "
         "Text { y: 10; width: 240; text: \"Short\"; font.pixelSize: 10; color: \"#4a4a50\" }",
         0},
        {"behind a dimming dialog", "#ececec",
         text("#8e8e93", 10) + " Dialog { visible: true; modal: true; width: 100; height: 40; x: 120; y: 70 }", 0},
        // A password's dots cover more of their line than the field around them.
        {"a password's dots", "#ececec",
         "TextField { x: 10; y: 10; width: 160; echoMode: TextInput.Password; text: \"secret words\"; "
         "font.pixelSize: 13; color: \"#1d1d1f\"; background: Rectangle { color: \"#ffffff\" } }",
         0},
        {"a placeholder", "#ececec",
         "TextField { x: 10; y: 10; width: 160; placeholderText: \"Email address\"; font.pixelSize: 13; "
         "placeholderTextColor: \"#8e8e93\"; background: Rectangle { color: \"#ffffff\" } }",
         3.24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickWindow& window = show(c.ground, c.body);
        const QImage picture = window.grabWindow();
        const auto faint = test::faintTexts(window, picture);
        if (c.contrast == 0) {
            EXPECT_TRUE(faint.empty()) << test::describe(faint);
        } else {
            ASSERT_EQ(faint.size(), 1u) << test::describe(faint);
            EXPECT_NEAR(faint[0].contrast, c.contrast, 0.02) << test::describe(faint);
        }
    }
}

TEST_F(ColourCheckTest, AScreenshotOfAFaintTextFailsNamingTheTextAndItsColours) {
    QQuickWindow& window = show("#ececec", text("#8e8e93", 10, "objectName: \"diskText\""));
    const auto faint = test::faintTexts(window, window.grabWindow());
    std::cout << "The check's report of the faint text:\n" << test::describe(faint);
    EXPECT_NONFATAL_FAILURE(test::screenshot(window, "colour-check-faint"),
                            "\"~2 GB disk space\" (Text \"diskText\"), 10.0 px: #96969b on #ececec is 2.49:1, needs 4.5:1");
}

// A control that takes its colours from the application's palette (a placeholder, a disabled
// label, a selection) reads as the views' own texts do, on the window and on a field, in both
// appearances.
TEST(ApplicationPalette, ItsPlaceholderDisabledAndSelectedTextsRead) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QPalette palette = applicationPalette(dark);
        const auto ratio = [&](QPalette::ColorGroup group, QPalette::ColorRole text, QPalette::ColorRole ground) {
            return test::contrastRatio(palette.color(group, text), palette.color(QPalette::Active, ground));
        };
        for (QPalette::ColorRole ground : {QPalette::Window, QPalette::Base}) {
            SCOPED_TRACE(ground == QPalette::Window ? "on the window" : "on a field");
            EXPECT_GE(ratio(QPalette::Active, QPalette::PlaceholderText, ground), test::kSmallTextContrast);
            EXPECT_GE(ratio(QPalette::Active, QPalette::Link, ground), test::kSmallTextContrast);
            for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
                EXPECT_GE(ratio(QPalette::Disabled, role, ground), test::kDisabledTextContrast) << role;
        }
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            EXPECT_GE(ratio(group, QPalette::HighlightedText, QPalette::Highlight), test::kSmallTextContrast) << group;
    }
}

}  // namespace
}  // namespace vt
