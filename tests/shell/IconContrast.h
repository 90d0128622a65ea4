#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

#include <vector>

namespace vt::test {

// How legible the tray icon is on a panel whose colour the application cannot know, measured as
// WCAG 2 does: relative luminance of sRGB colours and the contrast ratio (L1 + 0.05) / (L2 + 0.05).

// 0 (black) to 1 (white).
double relativeLuminance(const QColor& colour);
// 1 (the same) to 21 (black against white).
double contrastRatio(const QColor& a, const QColor& b);

// The panels the icon must stand out on: black, #303030, #dedede and white.
const std::vector<QColor>& panelColours();

// The ratio a pixel must reach against the panel to count as legible.
inline constexpr double kLegibleContrast = 3.0;
// How many such pixels a 22-pixel envelope needs on every panel: an outline, not a few specks.
inline constexpr int kMinLegiblePixels = 20;

// The pixels of `icon` (a square picture of the 22-point icon, any size) that, composited over
// `panel`, reach 3:1 against it, leaving out `marker` (a rectangle in points, empty for none)
// grown by one point for its antialiased rim.
int legiblePixels(const QImage& icon, const QColor& panel, const QRectF& marker);

// The share (0 to 1) of the rim of a rounded marker (the count badge: a pill, or a circle, whose
// corners are half its height; `marker` is its rectangle in points) that, composited over
// `panel`, reaches 3:1 against it: the outline that keeps a badge of the panel's own colour in
// sight. The rim is the badge's outermost point; only the pixels inside the icon count.
double legibleRimShare(const QImage& icon, const QColor& panel, const QRectF& marker);
// How much of that rim must stand out on every panel.
inline constexpr double kMinLegibleRimShare = 0.3;

// The icons in a row on each panel, one row per panel, each pixel drawn `zoom` times (to look at).
QImage onPanels(const std::vector<QImage>& icons, int zoom);

}  // namespace vt::test
