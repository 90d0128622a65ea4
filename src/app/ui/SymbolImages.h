#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

namespace vt {

// The symbols every window draws: src/app/ui/symbols/<name>.svg (24 x 24, black on transparent),
// built into the Vellumtide.Ui module. Safe from any thread.

// The symbol scaled to `size` (device pixels), every opaque pixel painted `color` with its own
// coverage. A null image when there is no symbol of that name.
QImage renderSymbol(const QString& name, QSize size, const QColor& color);
bool hasSymbol(const QString& name);

// The image provider behind `Symbol` (QML): ids are "<name>/<colour as hex, #aarrggbb or
// #rrggbb without the #>". prepareQmlEngine installs it under kSymbolProviderId.
class SymbolImageProvider final : public QQuickImageProvider {
public:
    static constexpr const char* kSymbolProviderId = "vtsymbol";
    SymbolImageProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace vt
