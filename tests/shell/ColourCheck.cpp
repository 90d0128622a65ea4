#include "shell/ColourCheck.h"

#include "shell/IconContrast.h"

#include <QImage>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vt::test {

namespace {

QColor pixel(const QImage& picture, QPointF at) {
    const QPoint p(std::clamp(static_cast<int>(std::floor(at.x())), 0, picture.width() - 1),
                   std::clamp(static_cast<int>(std::floor(at.y())), 0, picture.height() - 1));
    return picture.pixelColor(p);
}

QRectF sceneRect(const QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

}  // namespace

ButtonLook lookOf(const QImage& picture, const QQuickItem& button) {
    const QRectF rect = sceneRect(button);
    // Inside the frame and the rounded corners, clear of a title that the padding keeps away.
    const QColor lead = pixel(picture, {rect.left() + 4, rect.center().y()});
    const QColor trail = pixel(picture, {rect.right() - 5, rect.center().y()});

    // The title's strokes: the pixel of the content that stands out most from the face. The
    // core of a stroke is drawn in the title's own colour, its edges blend with the face.
    auto* content = button.property("contentItem").value<QQuickItem*>();
    const QRectF area = (content ? sceneRect(*content) : rect).intersected(QRectF(picture.rect()));
    QColor title = trail;
    for (int y = static_cast<int>(area.top()); y < static_cast<int>(area.bottom()); ++y)
        for (int x = static_cast<int>(area.left()); x < static_cast<int>(area.right()); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (contrastRatio(c, trail) > contrastRatio(title, trail)) title = c;
        }
    return {lead, std::min(contrastRatio(title, lead), contrastRatio(title, trail))};
}

double frameContrast(const QImage& picture, const QRectF& rect) {
    const double y = rect.center().y(), x = std::round(rect.left());
    // The inside ahead of the text's padding; the outside beyond a focus ring.
    const QColor inside = pixel(picture, {x + 2, y});
    const QColor outside = pixel(picture, {x - 3, y});
    // A frame on a fractional position is spread over two pixels: the one that shows it best.
    QColor frame = inside;
    for (double dx : {-1.0, 0.0, 1.0}) {
        const QColor c = pixel(picture, {x + dx, y});
        if (contrastRatio(c, inside) > contrastRatio(frame, inside)) frame = c;
    }
    return std::min(contrastRatio(frame, inside), contrastRatio(frame, outside));
}

void expectButtonTakesAppearance(const QImage& picture, const QQuickItem& button, bool dark, bool neutralFace,
                                 const std::string& state) {
    const ButtonLook look = lookOf(picture, button);
    const std::string what = state + ": " + button.objectName().toStdString() + (dark ? " (dark)" : " (light)");
    EXPECT_GE(look.titleContrast, kLegibleContrast) << what << ", face " << look.face.name().toStdString();
    if (neutralFace) {
        EXPECT_EQ(look.face.lightness() < 128, dark) << what << ", face " << look.face.name().toStdString();
    }
}

void expectFrameSeen(const QImage& picture, const QRectF& rect, const std::string& what) {
    EXPECT_GE(frameContrast(picture, rect), 2.0) << what;
}

void expectFieldSeen(const QImage& picture, const QQuickItem& field, const std::string& state) {
    expectFrameSeen(picture, sceneRect(field), state + ": " + field.objectName().toStdString());
}

void expectControlsTakeAppearance(const LightAndDark& pictures, const ControlsToCheck& controls, const std::string& state) {
    for (bool dark : {false, true}) {
        const QImage& picture = dark ? pictures.dark : pictures.light;
        for (const auto& [button, neutralFace] : controls.buttons) {
            ASSERT_TRUE(button) << state;
            expectButtonTakesAppearance(picture, *button, dark, neutralFace, state);
        }
        for (const QQuickItem* field : controls.fields) {
            ASSERT_TRUE(field) << state;
            expectFieldSeen(picture, *field, state);
        }
    }
}

}  // namespace vt::test
