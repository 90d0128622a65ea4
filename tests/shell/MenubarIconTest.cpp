// The tray icon's pixels: which marker, light and dark colours, and the count badge's width.
#include "shell/IconContrast.h"
#include "shell/MenubarIcon.h"
#include "shell/QtTestApp.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace vt {
namespace {

MenubarIconState state(bool warning, bool update, bool badge, std::int64_t count) {
    MenubarIconState s;
    s.showWarning = warning;
    s.showUpdateBadge = update;
    s.showBadge = badge;
    s.badgeCount = count;
    return s;
}

// The colour at a point given in points of the 22-point square.
QColor at(const QImage& image, double x, double y) {
    const double scale = image.width() / 22.0;
    return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
}

bool near(const QColor& a, const QColor& b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// Pixels close to white inside a rectangle given in points.
int whitePixels(const QImage& image, const QRectF& points) {
    const double scale = image.width() / 22.0;
    const QRect area = QRectF(points.topLeft() * scale, points.size() * scale).toRect() & image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (near(image.pixelColor(x, y), Qt::white, 40)) ++count;
    return count;
}

// The bounding box of the pixels where two pictures differ.
QRect difference(const QImage& a, const QImage& b) {
    QRect box;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixelColor(x, y) != b.pixelColor(x, y)) box |= QRect(x, y, 1, 1);
    return box;
}

TEST(MenubarIcon, OneMarkerInItsColoursLightAndDark) {
    test::qtApp();
    const QColor orangeLight(0xff, 0x95, 0x00), orangeDark(0xff, 0x9f, 0x0a);
    const QColor blueLight(0x00, 0x7a, 0xff), blueDark(0x0a, 0x84, 0xff);
    for (int size : {22, 44}) {
        for (bool dark : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (dark ? " dark" : " light"));
            const QColor ink = dark ? Qt::white : Qt::black;
            const QColor paper = dark ? Qt::black : Qt::white;
            const QImage plain = drawMenubarIcon(state(false, false, false, 0), size, dark);
            ASSERT_EQ(plain.size(), QSize(size, size));
            // The envelope: its left side in the ink, its paper in the other tone, the corners clear.
            EXPECT_TRUE(near(at(plain, 2.7, 11), ink, 90)) << at(plain, 2.7, 11).name(QColor::HexArgb).toStdString();
            EXPECT_TRUE(near(at(plain, 11, 15), paper));
            EXPECT_EQ(at(plain, 0.5, 0.5).alpha(), 0);
            EXPECT_EQ(at(plain, 20, 2).alpha(), 0);

            // Warning before update before count.
            const QImage warning = drawMenubarIcon(state(true, true, true, 5), size, dark);
            EXPECT_TRUE(near(at(warning, 19.5, 3), dark ? orangeDark : orangeLight));
            EXPECT_GT(whitePixels(warning, QRectF(11, 1, 12, 12)), 0);  // the "!"
            const QImage update = drawMenubarIcon(state(false, true, true, 5), size, dark);
            EXPECT_TRUE(near(at(update, 19.5, 3), dark ? blueDark : blueLight));
            EXPECT_GT(whitePixels(update, QRectF(11, 1, 12, 12)), 0);  // the arrow
            // The count badge in the ink, ringed in the paper's tone.
            const QImage count = drawMenubarIcon(state(false, false, true, 5), size, dark);
            EXPECT_TRUE(near(at(count, 16.5, 1.6), ink)) << at(count, 16.5, 1.6).name(QColor::HexArgb).toStdString();
            EXPECT_TRUE(near(at(count, 16.5, 0.3), paper, 60)) << at(count, 16.5, 0.3).name(QColor::HexArgb).toStdString();
            // No count badge for a count of 0, nor when the badge is switched off.
            EXPECT_EQ(drawMenubarIcon(state(false, false, true, 0), size, dark), plain);
            EXPECT_EQ(drawMenubarIcon(state(false, false, false, 5), size, dark), plain);
        }
    }
}

TEST(MenubarIcon, BadgeWidthGrowsWithItsTextInTheTopRightCorner) {
    test::qtApp();
    EXPECT_EQ(badgeText(7), "7");
    EXPECT_EQ(badgeText(99), "99");
    EXPECT_EQ(badgeText(100), "99+");
    EXPECT_EQ(badgeWidth(7), 11);  // a circle
    EXPECT_GT(badgeWidth(99), 10);
    EXPECT_GT(badgeWidth(100), badgeWidth(99));
    // Even "99+" leaves the envelope's left side and its flap's middle in sight.
    EXPECT_LE(badgeWidth(100), 19);

    const QImage plain = drawMenubarIcon(state(false, false, false, 0), 44, false);
    for (std::int64_t n : {7, 42, 100}) {
        SCOPED_TRACE(n);
        const QRect box = difference(drawMenubarIcon(state(false, false, true, n), 44, false), plain);
        // Drawn whole in the square's top right corner: 11 points high for one character, 10 for more.
        EXPECT_EQ(box.top(), 0);
        EXPECT_NEAR(box.bottom() + 1, (n < 10 ? 11 : 10) * 2, 1);
        EXPECT_EQ(box.right(), 43);
        EXPECT_NEAR(box.left(), (22 - badgeWidth(n)) * 2, 1.5);
        EXPECT_EQ(markerRect(state(false, false, true, n)), QRectF(22 - badgeWidth(n), 0, badgeWidth(n), n < 10 ? 11 : 10));
    }
}

// Every state in both appearances on the four panels, each with its envelope legible and its count
// badge outlined: the panel is not the application, so a light-scheme icon may sit on a dark
// panel and the other way round.
TEST(MenubarIcon, PicturesToLookAt) {
    test::qtApp();
    const std::vector<MenubarIconState> states = {state(false, false, false, 0), state(true, false, false, 0),
                                                  state(false, true, false, 0), state(false, false, true, 7),
                                                  state(false, false, true, 42), state(false, false, true, 120)};
    for (bool dark : {false, true}) {
        std::vector<QImage> icons, sharpIcons;
        for (const MenubarIconState& s : states) {
            for (int size : {22, 44}) {
                const QImage icon = drawMenubarIcon(s, size, dark);
                (size == 22 ? icons : sharpIcons).push_back(icon);
                for (const QColor& panel : test::panelColours()) {
                    SCOPED_TRACE(std::string(dark ? "dark" : "light") + " scheme, " + std::to_string(size) + " px, marker " +
                                 std::to_string(static_cast<int>(s.marker())) + ", badge " + std::to_string(s.badgeCount) +
                                 ", panel " + panel.name().toStdString());
                    EXPECT_GE(test::legiblePixels(icon, panel, markerRect(s)), test::kMinLegiblePixels * size / 22);
                    // The count badge's own outline, on a panel of its colour too.
                    if (s.marker() == MenubarIconState::Marker::count) {
                        EXPECT_GE(test::legibleRimShare(icon, panel, markerRect(s)), test::kMinLegibleRimShare);
                    }
                }
            }
        }
        const QString name = dark ? "tray-icons-dark" : "tray-icons-light";
        EXPECT_TRUE(test::onPanels(icons, 3).save(QString::fromStdString((test::screenshotDir() / (name.toStdString() + ".png")).string())));
        EXPECT_TRUE(test::onPanels(sharpIcons, 2).save(
            QString::fromStdString((test::screenshotDir() / (name.toStdString() + "-44px.png")).string())));
    }
}

}  // namespace
}  // namespace vt
