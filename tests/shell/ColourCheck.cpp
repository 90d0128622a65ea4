#include "shell/ColourCheck.h"

#include "shell/IconContrast.h"
#include "shell/LayoutCheck.h"

#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vt::test {

namespace {

QColor pixel(const QImage& picture, QPointF at) {
    const QPoint p(std::clamp(static_cast<int>(std::floor(at.x())), 0, picture.width() - 1),
                   std::clamp(static_cast<int>(std::floor(at.y())), 0, picture.height() - 1));
    return picture.pixelColor(p);
}

QRectF sceneRect(const QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

qreal fontPixels(const QQuickItem& item) {
    const QFont font = item.property("font").value<QFont>();
    if (font.pixelSize() > 0) return font.pixelSize();
    const QScreen* screen = QGuiApplication::primaryScreen();
    return font.pointSizeF() * (screen ? screen->logicalDotsPerInchY() : 96.0) / 72.0;
}

// The colour most pixels of `pixels` show.
std::optional<QColor> commonest(const QImage& picture, const std::vector<QPoint>& pixels) {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int most = 0;
    for (const QPoint& p : pixels) {
        const QRgb rgb = picture.pixel(p) | 0xff000000u;
        const int n = ++counts[rgb];
        if (n > most) most = n, best = rgb;
    }
    if (most == 0) return std::nullopt;
    return QColor::fromRgb(best);
}

// What a text is drawn on: the commonest colour of the ring of pixels just around its glyphs
// (inside the glyphs' box, dense strokes such as a password's dots could outnumber the ground),
// or of the box itself when its parents clip that ring away. `visible` is what shows of the
// text's box: the ring may lie one pixel beyond it, not more.
std::optional<QColor> groundOf(const QImage& picture, const QRect& glyphs, const QRect& visible) {
    std::vector<QPoint> ring;
    const QRect around = glyphs.adjusted(-1, -1, 1, 1);
    const QRect allowed = visible.adjusted(-1, -1, 1, 1).intersected(picture.rect());
    const auto add = [&](int x, int y) {
        if (allowed.contains(x, y)) ring.emplace_back(x, y);
    };
    for (int x = around.left(); x <= around.right(); ++x) add(x, around.top()), add(x, around.bottom());
    for (int y = around.top() + 1; y < around.bottom(); ++y) add(around.left(), y), add(around.right(), y);
    if (ring.size() >= 8) return commonest(picture, ring);
    std::vector<QPoint> inside;
    for (int y = glyphs.top(); y <= glyphs.bottom(); ++y)
        for (int x = glyphs.left(); x <= glyphs.right(); ++x) inside.emplace_back(x, y);
    return commonest(picture, inside);
}

// The colour a text's strokes show in the picture: the mean of the strongest tenth of the pixels
// its glyphs change from `ground` (their cores). At small sizes antialiasing spreads most strokes
// over two pixels, so that few pixels, if any, take the text's own colour: a person reads what
// the cores show, not what the text was asked to be drawn in. None when its glyphs change too
// few pixels to tell.
std::optional<QColor> strokesOf(const QImage& picture, const QRect& glyphs, const QColor& ground) {
    std::vector<std::pair<double, QColor>> changed;
    for (int y = glyphs.top(); y <= glyphs.bottom(); ++y)
        for (int x = glyphs.left(); x <= glyphs.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            const double ratio = contrastRatio(c, ground);
            if (ratio > 1.05) changed.emplace_back(ratio, c);
        }
    if (changed.size() < 10) return std::nullopt;
    const std::size_t cores = std::max<std::size_t>(3, changed.size() / 10);
    std::partial_sort(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(cores), changed.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    double r = 0, g = 0, b = 0;
    for (std::size_t i = 0; i < cores; ++i) {
        r += changed[i].second.redF(), g += changed[i].second.greenF(), b += changed[i].second.blueF();
    }
    const auto n = static_cast<double>(cores);
    return QColor::fromRgbF(static_cast<float>(r / n), static_cast<float>(g / n), static_cast<float>(b / n));
}

QColor composited(const QColor& top, double alpha, const QColor& bottom) {
    const auto mix = [alpha](float a, float b) { return static_cast<float>(a * alpha + b * (1 - alpha)); };
    return QColor::fromRgbF(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()),
                            mix(top.blueF(), bottom.blueF()));
}

// The popups of the window that are open, as the overlay holds them: the popups' own items, and
// whether a dimmer (the shade a modal popup lays over the window) is showing.
struct OpenPopups {
    std::vector<QRectF> rects;
    bool dimming = false;
};

OpenPopups openPopups(QQuickWindow& window) {
    OpenPopups out;
    QQuickItem* root = window.contentItem();
    while (root->parentItem()) root = root->parentItem();
    std::vector<QQuickItem*> overlays;
    for (QQuickItem* item : root->childItems())
        if (item->inherits("QQuickOverlay")) overlays.push_back(item);
    for (QQuickItem* overlay : overlays)
        for (QQuickItem* child : overlay->childItems()) {
            if (!child->isVisible() || child->opacity() <= 0.01) continue;
            if (child->inherits("QQuickPopupItem"))
                out.rects.push_back(sceneRect(*child));
            else
                out.dimming = true;
        }
    return out;
}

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

Insets contentInsets(const QImage& picture, const QQuickItem& control) {
    const QRect rect = sceneRect(control).toAlignedRect().intersected(picture.rect());
    const int middle = rect.center().y();
    // The face, past the frame and its antialiased rim.
    const QColor face = picture.pixelColor(rect.left() + 3, middle);
    const auto stroke = [&](int x) {
        for (int y = middle - 4; y <= middle + 4; ++y)
            if (contrastRatio(picture.pixelColor(x, y), face) >= 1.5) return true;
        return false;
    };
    Insets out;
    for (int x = rect.left() + 3; x < rect.right() - 2 && out.leading < 0; ++x)
        if (stroke(x)) out.leading = x - rect.left();
    for (int x = rect.right() - 3; x > rect.left() + 2 && out.trailing < 0; --x)
        if (stroke(x)) out.trailing = rect.right() - x;
    return out;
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

std::vector<FaintText> faintTexts(QQuickWindow& window, const QImage& picture) {
    const OpenPopups popups = openPopups(window);
    const qreal scale = picture.devicePixelRatio();
    const QRect pixels = picture.rect();
    std::vector<FaintText> out;
    for (const ShownText& shown : shownTexts(window)) {
        const QQuickItem& item = *shown.item;
        const qreal size = fontPixels(item);
        if (size >= kSmallTextBelowPixels) continue;
        if (!shown.layer) {
            if (popups.dimming) continue;
            if (std::any_of(popups.rects.begin(), popups.rects.end(),
                            [&](const QRectF& r) { return r.intersects(shown.visible); }))
                continue;
        }
        const auto inPixels = [&](const QRectF& r) {
            return QRectF(r.topLeft() * scale, r.size() * scale).toAlignedRect().intersected(pixels);
        };
        const QRect visible = inPixels(shown.visible);
        const QRect glyphs = inPixels(item.mapRectToScene(glyphArea(item))).intersected(visible);
        if (glyphs.isEmpty()) continue;
        const std::optional<QColor> ground = groundOf(picture, glyphs, visible);
        if (!ground) continue;
        const QColor declared = item.property("color").value<QColor>();
        QColor drawn = composited(declared, declared.alphaF() * shown.opacity, *ground);
        double contrast = contrastRatio(drawn, *ground);
        // The picture may show less than the colour promises (thin strokes), never more.
        if (const std::optional<QColor> strokes = strokesOf(picture, glyphs, *ground))
            if (const double seen = contrastRatio(*strokes, *ground); seen < contrast) drawn = *strokes, contrast = seen;
        const double required = item.isEnabled() ? kSmallTextContrast : kDisabledTextContrast;
        if (contrast < required) out.push_back({shown.text, shown.name, size, drawn, *ground, contrast, required});
    }
    return out;
}

std::string describe(const std::vector<FaintText>& texts) {
    QString out;
    for (const FaintText& t : texts)
        out += QStringLiteral("  \"%1\" (%2), %3 px: %4 on %5 is %6:1, needs %7:1\n")
                   .arg(t.text, t.item, QString::number(t.pixelSize, 'f', 1), t.colour.name(), t.background.name(),
                        QString::number(t.contrast, 'f', 2), QString::number(t.required, 'f', 1));
    return out.toStdString();
}

void expectTextsLegible(QQuickWindow& window, const QImage& picture, const QString& state) {
    const auto faint = faintTexts(window, picture);
    EXPECT_TRUE(faint.empty()) << "small texts of " << state.toStdString() << " too faint to read:\n"
                               << describe(faint);
}

}  // namespace vt::test
