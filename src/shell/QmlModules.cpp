#include "shell/QmlModules.h"

#include "app/ui/SymbolImages.h"

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

// The QML modules are static libraries; these pull their plugins into the program.
Q_IMPORT_QML_PLUGIN(Vellumtide_UiPlugin)
Q_IMPORT_QML_PLUGIN(Vellumtide_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Vellumtide_OnboardingPlugin)
Q_IMPORT_QML_PLUGIN(Vellumtide_AppPlugin)

namespace vt {

void prepareQmlEngine(QQmlEngine& engine) {
    // Qt 6.4 places a module's files under qrc:/<URI as a path>/.
    engine.addImportPath(QStringLiteral("qrc:/"));
    // `Symbol` draws through this provider; the engine owns it.
    if (!engine.imageProvider(QString::fromLatin1(SymbolImageProvider::kSymbolProviderId)))
        engine.addImageProvider(QString::fromLatin1(SymbolImageProvider::kSymbolProviderId), new SymbolImageProvider);
}

}  // namespace vt
