#include "shell/ScrollBarProbe.h"

#include <QColor>
#include <QQuickItem>
#include <QRectF>

#include <cstdlib>

namespace vt::test {

namespace {

// The mean colour of a rectangle of the picture, in its device pixels.
QColor meanColour(const QImage& picture, const QRectF& area) {
    const qreal ratio = picture.devicePixelRatio();
    const QRect pixels = QRectF(area.topLeft() * ratio, area.size() * ratio).toAlignedRect() & picture.rect();
    if (pixels.isEmpty()) return {};
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            r += c.red();
            g += c.green();
            b += c.blue();
            ++n;
        }
    return QColor(int(r / n), int(g / n), int(b / n));
}

}  // namespace

bool scrollHandleDrawn(QQuickItem& scrollBar, const QImage& picture) {
    auto* handle = scrollBar.property("contentItem").value<QQuickItem*>();
    if (!scrollBar.isVisible() || !handle || !handle->isVisible() || handle->opacity() <= 0) return false;
    const QRectF bar = scrollBar.mapRectToScene(QRectF(0, 0, scrollBar.width(), scrollBar.height()));
    QRectF knob = handle->mapRectToScene(QRectF(0, 0, handle->width(), handle->height()));
    if (knob.width() < 2 || knob.height() < 4) return false;
    // The middle of the handle, clear of its rounded ends; beside it, a strip of the box left of
    // the bar, as tall.
    knob.adjust(1, 2, -1, -2);
    const QRectF beside(bar.left() - 4, knob.top(), 2, knob.height());
    const QColor inside = meanColour(picture, knob), outside = meanColour(picture, beside);
    if (!inside.isValid() || !outside.isValid()) return false;
    const int distance = std::abs(inside.red() - outside.red()) + std::abs(inside.green() - outside.green()) +
                         std::abs(inside.blue() - outside.blue());
    return distance >= 60;
}

}  // namespace vt::test
