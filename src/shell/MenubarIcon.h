#pragma once

#include "app/MenubarView.h"

#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

namespace vt {

// The tray icon, drawn in code: an envelope in a 20 x 14 box centred in a 22-point square, its
// lines in the ink of the application's scheme (white when dark, black when light) and its paper
// in the other tone, so that it stands out on a dark and on a light panel alike (the panel's
// colour is not the application's), and at most one marker in the top right corner: an orange
// dot with "!" (a warning), a blue dot with a down arrow (an update), or a rounded badge with the
// count ("99+" above 99), ringed in the other tone and drawn whole inside the square, low and in a
// smaller type for two and three characters, so that the envelope stays in sight beside and below
// it. `size` is the square's side in pixels: 22 is one pixel per point, 44 two.
QImage drawMenubarIcon(const MenubarIconState& state, int size, bool dark);
// The icon at 22 and 44 pixels.
QIcon menubarIcon(const MenubarIconState& state, bool dark);
// Where the marker lies in the 22-point square (empty without one).
QRectF markerRect(const MenubarIconState& state);
// The count badge's text and its width in points, its ring included (11, a circle, for one
// character; a wider pill for more).
QString badgeText(std::int64_t count);
double badgeWidth(std::int64_t count);

}  // namespace vt
