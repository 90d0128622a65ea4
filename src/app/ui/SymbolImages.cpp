/*
 * Draws the built-in SVG symbols in a chosen colour and serves them to QML. requestImage() splits
 * an id into name and colour, settles the size and calls renderSymbol(), which asks hasSymbol()
 * before it opens the resource. A null image from there becomes a logged warning and a transparent
 * picture.
 */
#include "app/ui/SymbolImages.h"

#include "platform/Log.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace vt {

namespace {

QString symbolPath(const QString& name) { return QStringLiteral(":/Vellumtide/Ui/symbols/") + name + QStringLiteral(".svg"); }

}  // namespace

// A slash would lead to another resource folder, so such a name counts as unknown.
bool hasSymbol(const QString& name) { return !name.isEmpty() && !name.contains(u'/') && QFile::exists(symbolPath(name)); }

QImage renderSymbol(const QString& name, QSize size, const QColor& color) {
    if (!hasSymbol(name) || size.isEmpty()) return {};
    QSvgRenderer renderer(symbolPath(name));
    if (!renderer.isValid()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, and the tint keeps whatever alpha it finds.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // The artwork's coverage takes the tint: only what the symbol covers is painted.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();
    return image;
}

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // The last slash parts name from colour: "star/ff0000" asks for "star" in red, and plain
    // "star" is drawn black.
    const qsizetype slash = id.lastIndexOf(u'/');
    const QString name = slash < 0 ? id : id.left(slash);
    QColor color = slash < 0 ? QColor(Qt::black) : QColor(QStringLiteral("#") + id.mid(slash + 1));
    if (!color.isValid()) color = Qt::black;
    QSize wanted = requestedSize;
    if (wanted.width() <= 0 && wanted.height() <= 0) wanted = QSize(24, 24);
    // A missing side copies the other, so 32 x 0 becomes 32 x 32.
    if (wanted.width() <= 0) wanted.setWidth(wanted.height());
    if (wanted.height() <= 0) wanted.setHeight(wanted.width());
    QImage image = renderSymbol(name, wanted, color);
    if (image.isNull()) {
        logLine("Vellumtide", "WARNING: no symbol named %@", name.toStdString());
        image = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size) *size = image.size();
    return image;
}

}  // namespace vt
