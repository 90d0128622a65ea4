/*
 * Fits a window and its frame into the free area of a screen. place() hands that area to apply(),
 * which takes the rectangle from inArea() and resizes or moves the window to match. Window sizes
 * and positions leave the frame out, so inArea() takes the margins off the room and adds the left
 * and top ones to the position. A window placed while hidden also gets a FramePlacement, which
 * runs apply() again at the first exposure if the frame then reaches outside the area.
 */
#include "shell/WindowPlacement.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QVariant>
#include <QWindow>

#include <algorithm>

namespace vt {

namespace {

// A length that fits `room`, down to `least`.
int fittedLength(int wanted, int least, int room) {
    if (wanted <= room) return wanted;
    // Wanted 900 with least 600 gives 700 in a room of 700, but 600 in a room of 500. A least
    // above the wanted length never enlarges the window.
    return std::max(std::min(least, wanted), room);
}

// Where a frame of `length` starts in [start, start + room): in the middle, inside where it fits,
// at the start where it does not.
int framedStart(int start, int room, int length) {
    const int centred = start + (room - length) / 2;
    // The outer max wins when the frame is too long: 1200 in a room of 1000 from 0 gives min(-100,
    // -200), then 0.
    return std::max(start, std::min(centred, start + room - length));
}

QSize leastSize(const QWindow& window) {
    QSize least = window.minimumSize();
    const QVariant height = window.property("leastHeight");
    // The property can only lower the minimum height; a larger value changes nothing.
    if (height.isValid()) least.setHeight(std::min(least.height(), height.toInt()));
    return least;
}

void apply(QWindow& window, const QRect& area, const QMargins& frame, bool sizeOnly) {
    const QRect geometry = WindowPlacement::inArea(area, window.size(), leastSize(window), frame);
    if (geometry.size() != window.size()) {
        // Read before the minimum is lowered, after which a fixed side would no longer look fixed.
        // A height fixed at 600 that must become 500 gets 500 as both limits.
        const bool fixedWidth = window.minimumWidth() == window.maximumWidth();
        const bool fixedHeight = window.minimumHeight() == window.maximumHeight();
        window.setMinimumSize(window.minimumSize().boundedTo(geometry.size()));
        if (fixedWidth) window.setMaximumWidth(geometry.width());
        if (fixedHeight) window.setMaximumHeight(geometry.height());
        window.resize(geometry.size());
    }
    if (!sizeOnly) window.setPosition(geometry.topLeft());
}

// Places the window once more when it is first shown framed: the margins of the frame a window
// manager gives it are known only then.
class FramePlacement final : public QObject {
public:
    FramePlacement(QWindow& window, QRect area) : QObject(&window), window_(&window), area_(area) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
            // Removed at the first real exposure, so a later move by the user is not undone.
            window_->removeEventFilter(this);
            const QMargins frame = window_->frameMargins();
            if (!frame.isNull() && !area_.contains(window_->frameGeometry())) apply(*window_, area_, frame, false);
            // Deferred, because this object is still running its own event filter.
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWindow> window_;
    QRect area_;
};

}  // namespace

QRect WindowPlacement::inArea(const QRect& area, QSize size, QSize least, const QMargins& frame) {
    const int across = frame.left() + frame.right();
    const int down = frame.top() + frame.bottom();
    const int width = fittedLength(size.width(), least.width(), area.width() - across);
    const int height = fittedLength(size.height(), least.height(), area.height() - down);
    return QRect(framedStart(area.x(), area.width(), width + across) + frame.left(),
                 framedStart(area.y(), area.height(), height + down) + frame.top(), width, height);
}

void WindowPlacement::place(QWindow& window, QScreen& screen, bool sizeOnly) {
    const QRect area = screen.availableGeometry();
    if (!sizeOnly) window.setScreen(&screen);
    apply(window, area, window.frameMargins(), sizeOnly);
    if (!sizeOnly && !window.isVisible()) new FramePlacement(window, area);
}

}  // namespace vt
