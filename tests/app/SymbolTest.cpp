// The symbols and the theme every window uses: each symbol the windows name exists and draws
// tinted; Symbol in QML follows Theme's colours when the appearance turns dark.
#include "app/SettingsTab.h"
#include "app/ui/Appearance.h"
#include "app/ui/SymbolImages.h"
#include "shell/QmlModules.h"
#include "shell/QtTestApp.h"

#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace vt {
namespace {

// Counts only fully opaque pixels, so softened edges are left out. `sample` receives the last one
// found, row by row, and stays untouched when there is none.
int opaquePixels(const QImage& image, QColor* sample = nullptr) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++count;
                if (sample) *sample = c;
            }
        }
    return count;
}

TEST(Symbols, EveryNamedSymbolDrawsInItsTint) {
    test::qtApp();
    std::vector<QString> names = {"exclamationmark.octagon.fill", "arrow.down.circle", "arrow.down"};
    // fromUtf8() gets a bare pointer here, so the text from symbolName() must end in a null
    // character.
    for (SettingsTab tab : kAllSettingsTabs) names.push_back(QString::fromUtf8(symbolName(tab).data()));
    // A sheet of them all, to look at.
    QImage sheet(QSize(60 * static_cast<int>(names.size()), 60), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    // Each cell is 60 wide: a 48 pixel symbol with 6 clear on either side, so the third starts at
    // x = 126.
    for (std::size_t i = 0; i < names.size(); ++i)
        painter.drawImage(QPoint(6 + 60 * static_cast<int>(i), 6), renderSymbol(names[i], QSize(48, 48), Qt::black));
    painter.end();
    sheet.save(QString::fromStdString((test::screenshotDir() / "symbols.png").string()));

    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(hasSymbol(name));
        QColor sample;
        QImage image = renderSymbol(name, QSize(48, 48), QColor(0x12, 0x80, 0x40));
        ASSERT_EQ(image.size(), QSize(48, 48));
        // Of the 2304 pixels, more than 115 (2304 / 20) and fewer than 2073 (2304 * 9 / 10) must
        // be opaque.
        int opaque = opaquePixels(image, &sample);
        // Drawn, and not a filled square: some of the square stays clear.
        EXPECT_GT(opaque, 48 * 48 / 20);
        EXPECT_LT(opaque, 48 * 48 * 9 / 10);
        EXPECT_EQ(sample, QColor(0x12, 0x80, 0x40));
    }
    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    // "at" is a real symbol, but a path that leads to it must not pass as a name.
    EXPECT_FALSE(hasSymbol("../symbols/at"));
    EXPECT_TRUE(renderSymbol("no.such.symbol", QSize(16, 16), Qt::black).isNull());
}

TEST(Symbols, SymbolInQmlTakesThemeColoursLightAndDark) {
    test::qtApp();
    // The appearance is shared by the whole process, so the test sets light itself and puts it
    // back at the end.
    Appearance::instance().setDark(false);
    QQmlEngine engine;
    prepareQmlEngine(engine);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Vellumtide.Ui
        Window {
            width: 64; height: 64; visible: true
            color: Theme.windowBackground
            Symbol { objectName: "symbol"; name: "gearshape"; size: 48; color: Theme.accent; x: 8; y: 8 }
        })",
                      QUrl("qrc:/test/SymbolWindow.qml"));
    // Declared after the engine and the component, so the window is destroyed before them.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_TRUE(window);

    // The symbol covers 8 to 56 both ways, so x = 32 is its middle and y = 12 lies four pixels
    // below its top edge, inside the upper tooth.
    auto centreOfTooth = [&](const QImage& image) { return image.pixelColor(32, 8 + 4); };
    QImage light = test::screenshot(*window, "symbol-light");
    // (2, 2) lies outside the symbol, which starts at 8, and so shows the window's own colour.
    EXPECT_EQ(light.pixelColor(2, 2), QColor("#ececec"));
    EXPECT_EQ(centreOfTooth(light), QColor("#004ca8"));
    // The hole in the middle of the gear shows the window.
    EXPECT_EQ(light.pixelColor(32, 32), QColor("#ececec"));

    // The same window is kept, so the new colours can only arrive through the bindings to Theme;
    // screenshot() processes events before it grabs the picture.
    Appearance::instance().setDark(true);
    QImage dark = test::screenshot(*window, "symbol-dark");
    EXPECT_EQ(dark.pixelColor(2, 2), QColor("#29292b"));
    EXPECT_EQ(centreOfTooth(dark), QColor("#70b6ff"));
    Appearance::instance().setDark(false);
}

}  // namespace
}  // namespace vt
