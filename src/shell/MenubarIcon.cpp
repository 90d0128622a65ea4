#include "shell/MenubarIcon.h"

#include "app/ui/SymbolImages.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vt {

namespace {

constexpr double kSide = 22;          // the icon's square, in points
constexpr double kEnvelopeWidth = 20;
constexpr double kEnvelopeHeight = 14;
constexpr double kBadgePadding = 3;
constexpr double kBadgeMinWidth = 14;
constexpr double kBadgeHeight = 14;
constexpr double kBadgeCornerRadius = 7;

QFont badgeFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(9);
    font.setWeight(QFont::Medium);
    return font;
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

// The badge's right edge lies 2 points past the icon's, its top 1 point below the top.
QRectF countBadgeRect(std::int64_t count) {
    const double width = badgeWidth(count);
    return QRectF(kSide - width + 2, 1, width, kBadgeHeight);
}

void drawCountBadge(QPainter& p, std::int64_t count, bool dark) {
    const QString text = badgeText(count);
    const QFont font = badgeFont();
    const QFontMetricsF metrics(font);
    const double w = metrics.horizontalAdvance(text);
    const double h = metrics.height();
    const QRectF badge = countBadgeRect(count);
    p.setPen(Qt::NoPen);
    p.setBrush(dark ? Qt::white : Qt::black);
    p.drawRoundedRect(badge, kBadgeCornerRadius, kBadgeCornerRadius);
    p.setPen(dark ? Qt::black : Qt::white);
    p.setFont(font);
    p.drawText(QRectF(badge.center().x() - w / 2, badge.center().y() - h / 2, w, h), Qt::AlignCenter, text);
}

}  // namespace

QString badgeText(std::int64_t count) { return count > 99 ? QStringLiteral("99+") : QString::number(count); }

double badgeWidth(std::int64_t count) {
    return std::max(QFontMetricsF(badgeFont()).horizontalAdvance(badgeText(count)) + 2 * kBadgePadding, kBadgeMinWidth);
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
