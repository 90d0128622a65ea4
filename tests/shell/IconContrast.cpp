/*
 * Measures how well an icon can be read on panels of different colours. Both counting functions
 * map each pixel's centre to the 22-point grid, blend the pixel over the panel and compare the
 * result with the bare panel through contrastRatio, which rests on relativeLuminance. The sheet
 * for viewing instead takes its backgrounds from panelColours, whose order sets the order of its
 * rows.
 */
#include "shell/IconContrast.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vt::test {

namespace {

// Undoes the sRGB transfer curve for a channel from 0 to 1, with a straight line near black and a
// power curve above it.
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The pixel as the panel shows it: the icon's colour over the panel's by the icon's alpha.
QColor over(const QColor& pixel, const QColor& panel) {
    // At alpha 0 the result is the panel itself, with ratio 1, so a transparent pixel never counts
    // as legible.
    const double a = pixel.alphaF();
    const auto mix = [a](double top, double bottom) { return top * a + bottom * (1 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(pixel.redF(), panel.redF())),
                            static_cast<float>(mix(pixel.greenF(), panel.greenF())),
                            static_cast<float>(mix(pixel.blueF(), panel.blueF())));
}

}  // namespace

double relativeLuminance(const QColor& colour) {
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The order of the arguments does not matter. For example, #303030 has a luminance of about 0.03,
// so against black it reaches (0.03 + 0.05) / 0.05, about 1.6.
double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

const std::vector<QColor>& panelColours() {
    static const std::vector<QColor> panels = {QColor(0, 0, 0), QColor(0x30, 0x30, 0x30), QColor(0xde, 0xde, 0xde),
                                               QColor(0xff, 0xff, 0xff)};
    return panels;
}

int legiblePixels(const QImage& icon, const QColor& panel, const QRectF& marker) {
    const double scale = icon.width() / 22.0;
    // An empty marker must stay empty: grown by a point it would become a real rectangle and hide
    // pixels.
    const QRectF left = marker.isEmpty() ? QRectF() : marker.adjusted(-1, -1, 1, 1);
    const QImage pixels = icon.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
            if (left.contains(QPointF((x + 0.5) / scale, (y + 0.5) / scale))) continue;
            if (contrastRatio(over(pixels.pixelColor(x, y), panel), panel) >= kLegibleContrast) ++count;
        }
    }
    return count;
}

double legibleRimShare(const QImage& icon, const QColor& panel, const QRectF& marker) {
    // An outline and the edge of the fill inside it: on any panel one of the two stands out.
    constexpr double kRimWidth = 2;
    const double scale = icon.width() / 22.0;
    const double radius = marker.height() / 2;
    const double centreY = marker.center().y();
    // std::clamp below needs firstX <= lastX, so the marker must be at least as wide as it is
    // high; a circle's spine is one point.
    const double firstX = marker.left() + radius, lastX = marker.right() - radius;
    const QImage pixels = icon.convertToFormat(QImage::Format_ARGB32);
    int rim = 0, legible = 0;
    for (int y = 0; y < pixels.height(); ++y) {
        for (int x = 0; x < pixels.width(); ++x) {
            const QPointF point((x + 0.5) / scale, (y + 0.5) / scale);
            // The distance from the pill's spine, the segment between its two end circles' centres.
            const double dx = point.x() - std::clamp(point.x(), firstX, lastX);
            const double distance = std::hypot(dx, point.y() - centreY);
            // With a radius of 5, distances above 3 and up to 5 belong to the rim.
            if (distance > radius || distance <= radius - kRimWidth) continue;
            ++rim;
            if (contrastRatio(over(pixels.pixelColor(x, y), panel), panel) >= kLegibleContrast) ++legible;
        }
    }
    // Without rim pixels inside the icon the share is 0, not 0 / 0.
    return rim == 0 ? 0 : static_cast<double>(legible) / rim;
}

QImage onPanels(const std::vector<QImage>& icons, int zoom) {
    constexpr int kMargin = 6;
    int side = 0;
    for (const QImage& icon : icons) side = std::max(side, icon.width());
    // A 22-pixel icon at zoom 4 gets a cell of 22 * 4 + 12 = 100 pixels.
    const int cell = side * zoom + 2 * kMargin;
    const auto& panels = panelColours();
    // A new QImage holds uninitialised pixels; the row fills below cover the whole sheet.
    QImage sheet(cell * static_cast<int>(icons.size()), cell * static_cast<int>(panels.size()), QImage::Format_RGB32);
    QPainter painter(&sheet);
    for (std::size_t row = 0; row < panels.size(); ++row) {
        const int top = cell * static_cast<int>(row);
        painter.fillRect(QRect(0, top, sheet.width(), cell), panels[row]);
        for (std::size_t i = 0; i < icons.size(); ++i) {
            const QImage& icon = icons[i];
            painter.drawImage(QRect(cell * static_cast<int>(i) + kMargin, top + kMargin, icon.width() * zoom, icon.height() * zoom),
                              icon);
        }
    }
    return sheet;
}

}  // namespace vt::test
