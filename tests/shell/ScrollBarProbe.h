#pragma once

#include <QImage>

class QQuickItem;

namespace vt::test {

// Whether the vertical scroll bar `scrollBar` shows in `picture`, a grab of its window taken
// now: it is visible and its handle stands out in colour from the box just beside the bar.
bool scrollHandleDrawn(QQuickItem& scrollBar, const QImage& picture);

}  // namespace vt::test
