/*
 * Renders the chosen icon once per size into a fresh QIcon made of plain pixmaps.
 */
#include "shell/ApplicationIcon.h"

#include "app/ApplicationInfo.h"

#include <QPixmap>
#include <QString>

namespace vt {

QIcon applicationIcon() {
    const QIcon builtIn(QStringLiteral(":/Vellumtide/icons/vellumtide.svg"));
    const QIcon source = QIcon::fromTheme(QString::fromStdString(desktopId()), builtIn);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        // The ratio 1.0 makes a request for 16 mean 16 device pixels.
        const QPixmap picture = source.pixmap(QSize(size, size), 1.0);
        if (!picture.isNull()) icon.addPixmap(picture);
    }
    return icon;
}

}  // namespace vt
