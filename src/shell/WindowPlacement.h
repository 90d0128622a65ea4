#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QScreen;
class QWindow;

namespace vt {

// Where a window of the application goes on a screen: the middle of the screen's available area
// (the screen less its panels), frame included, and inside that area whole. A window larger than
// the area is made as small as the area, though no smaller than its least size: the content of a
// window that may be smaller than it wants scrolls (the wizard's). Larger still, it lies at the
// area's top left, its title bar on the screen.
class WindowPlacement {
public:
    // The geometry (without the frame) of a window that wants `size` and may be made as small as
    // `least`, framed by `frame` (no margins before a window manager has framed it), in `area`.
    static QRect inArea(const QRect& area, QSize size, QSize least, const QMargins& frame);

    // Gives `window` its place on `screen`: its size (a fixed size stays fixed, at the size that
    // fits) and, unless `sizeOnly` (the Wayland compositor places windows itself), its position.
    // Its least size is its `leastHeight` property where it has one, else its minimum size. Once
    // its frame first shows, the frame is kept inside the area too.
    static void place(QWindow& window, QScreen& screen, bool sizeOnly = false);
};

}  // namespace vt
