#include "shell/MenubarIcon.h"

#include "app/ui/SymbolImages.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

constexpr double kSide = 22;          // the icon's square, in points
constexpr double kEnvelopeWidth = 20;
constexpr double kEnvelopeHeight = 14;
// The count badge sits in the top right corner, inside the square, with a ring of the other
// tone around it: a black badge on a black panel (or a white one on a white panel) keeps its
// outline. It is low, so that the envelope's flap and body stay in sight below it, and its type
// is smaller for two and three characters, so that the badge covers no more of the envelope than
// a corner.
constexpr double kBadgeOneCharacterHeight = 11;  // the ring included: a circle
constexpr double kBadgeSeveralCharactersHeight = 10;  // a pill
constexpr double kBadgeRing = 1;
constexpr double kBadgePadding = 1.5;  // between the text and the ring, in a pill
constexpr double kBadgeOneCharacterPixels = 8;
constexpr double kBadgeSeveralCharactersPixels = 7;
// The narrower drawing of a text of several characters (there is no condensed face in every
// installation to draw it with).
constexpr double kBadgeSeveralCharactersSqueeze = 0.85;

bool severalCharacters(const QString& text) { return text.size() > 1; }

QFont badgeFont(const QString& text) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(static_cast<int>(severalCharacters(text) ? kBadgeSeveralCharactersPixels : kBadgeOneCharacterPixels));
    font.setWeight(QFont::Bold);
    return font;
}

double badgeSqueeze(const QString& text) { return severalCharacters(text) ? kBadgeSeveralCharactersSqueeze : 1.0; }

double badgeHeight(const QString& text) {
    return severalCharacters(text) ? kBadgeSeveralCharactersHeight : kBadgeOneCharacterHeight;
}

// The text's width as drawn.
double badgeTextWidth(const QString& text) {
    return QFontMetricsF(badgeFont(text)).horizontalAdvance(text) * badgeSqueeze(text);
}

QFont warningFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(9);
    font.setWeight(QFont::Bold);
    return font;
}

const QColor& orange(bool dark) {
    static const QColor light(0xff, 0x95, 0x00), darkOrange(0xff, 0x9f, 0x0a);
    return dark ? darkOrange : light;
}

const QColor& blue(bool dark) {
    static const QColor light(0x00, 0x7a, 0xff), darkBlue(0x0a, 0x84, 0xff);
    return dark ? darkBlue : light;
}

// The panel is not the application: a dark panel may hold a light-scheme icon, and the other way
// round. So the envelope is two-tone, its paper in the tone opposite to its ink, and one of the
// two stands out on any panel.
void drawEnvelope(QPainter& p, bool dark) {
    const QRectF box((kSide - kEnvelopeWidth) / 2, (kSide - kEnvelopeHeight) / 2, kEnvelopeWidth, kEnvelopeHeight);
    const QRectF body = box.adjusted(1.7, 0.7, -1.7, -0.7);
    QPen pen(dark ? Qt::white : Qt::black, 1.4);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(dark ? Qt::black : Qt::white);
    p.drawRoundedRect(body, 2, 2);
    QPainterPath flap;
    flap.moveTo(body.left() + 0.8, body.top() + 0.9);
    flap.lineTo(body.center().x(), body.top() + body.height() * 0.56);
    flap.lineTo(body.right() - 0.8, body.top() + 0.9);
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

// The dot of the warning and the update markers.
QRectF markerCircle() { return QRectF(kSide - 11, 1, 12, 12); }

void drawWarningDot(QPainter& p, bool dark) {
    const QRectF circle = markerCircle();
    p.setPen(Qt::NoPen);
    p.setBrush(orange(dark));
    p.drawEllipse(circle);
    p.setPen(Qt::white);
    p.setFont(warningFont());
    p.drawText(circle, Qt::AlignCenter, QStringLiteral("!"));
}

void drawUpdateBadge(QPainter& p, bool dark, double scale) {
    const QRectF circle = markerCircle();
    p.setPen(Qt::NoPen);
    p.setBrush(blue(dark));
    p.drawEllipse(circle);
    constexpr double kArrow = 7;
    const int pixels = std::max(1, static_cast<int>(kArrow * scale + 0.5));
    QImage arrow = renderSymbol(QStringLiteral("arrow.down"), QSize(pixels, pixels), Qt::white);
    const QPointF centre = circle.center();
    if (!arrow.isNull()) {
        p.drawImage(QRectF(centre.x() - kArrow / 2 + 0.5, centre.y() - kArrow / 2 + 0.5, kArrow, kArrow), arrow);
        return;
    }
    QPen pen(Qt::white, 1.5);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const QPointF chevron[] = {{centre.x() - 3, centre.y() - 2}, {centre.x(), centre.y() + 2}, {centre.x() + 3, centre.y() - 2}};
    p.drawPolyline(chevron, 3);
}

QRectF countBadgeRect(std::int64_t count) {
    const double width = badgeWidth(count);
    return QRectF(kSide - width, 0, width, badgeHeight(badgeText(count)));
}

void drawCountBadge(QPainter& p, std::int64_t count, bool dark) {
    const QString text = badgeText(count);
    const QRectF outer = countBadgeRect(count);
    const QRectF inner = outer.adjusted(kBadgeRing, kBadgeRing, -kBadgeRing, -kBadgeRing);
    const QColor badge = dark ? Qt::white : Qt::black;
    const QColor ring = dark ? Qt::black : Qt::white;
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawRoundedRect(outer, outer.height() / 2, outer.height() / 2);
    p.setBrush(badge);
    p.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);

    const QFont font = badgeFont(text);
    const QFontMetricsF metrics(font);
    const double squeeze = badgeSqueeze(text);
    p.save();
    p.translate(inner.center());
    p.scale(squeeze, 1);
    p.setPen(ring);
    p.setFont(font);
    // Centred on the digits' own height (they have no descent), not on the font's line.
    const double width = metrics.horizontalAdvance(text);
    const QRectF digits = metrics.tightBoundingRect(QStringLiteral("0"));
    p.drawText(QPointF(-width / 2, -digits.center().y()), text);
    p.restore();
}

}  // namespace

QString badgeText(std::int64_t count) { return count > 99 ? QStringLiteral("99+") : QString::number(count); }

double badgeWidth(std::int64_t count) {
    const QString text = badgeText(count);
    // One character in a circle; more in a pill.
    if (!severalCharacters(text)) return kBadgeOneCharacterHeight;
    return std::max(std::ceil(badgeTextWidth(text) + 2 * (kBadgePadding + kBadgeRing)), badgeHeight(text));
}

QRectF markerRect(const MenubarIconState& state) {
    switch (state.marker()) {
    case MenubarIconState::Marker::warning:
    case MenubarIconState::Marker::update: return markerCircle();
    case MenubarIconState::Marker::count: return countBadgeRect(state.badgeCount);
    case MenubarIconState::Marker::none: break;
    }
    return {};
}

QImage drawMenubarIcon(const MenubarIconState& state, int size, bool dark) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double scale = size / kSide;
    p.scale(scale, scale);
    drawEnvelope(p, dark);
    switch (state.marker()) {
    case MenubarIconState::Marker::warning: drawWarningDot(p, dark); break;
    case MenubarIconState::Marker::update: drawUpdateBadge(p, dark, scale); break;
    case MenubarIconState::Marker::count: drawCountBadge(p, state.badgeCount, dark); break;
    case MenubarIconState::Marker::none: break;
    }
    return image;
}

QIcon menubarIcon(const MenubarIconState& state, bool dark) {
    QIcon icon;
    for (int size : {22, 44}) icon.addPixmap(QPixmap::fromImage(drawMenubarIcon(state, size, dark)));
    return icon;
}

}  // namespace vt
