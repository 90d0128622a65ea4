/*
 * Keeps the dark flag in one object that C++ code and each QML engine share.
 */
#include "app/ui/Appearance.h"

#include <QJSEngine>

namespace vt {

Appearance& Appearance::instance() {
    static Appearance* appearance = new Appearance;  // lives as long as the process
    return *appearance;
}

Appearance* Appearance::create(QQmlEngine*, QJSEngine*) {
    Appearance* appearance = &instance();
    // Otherwise an engine could take the returned object as its own and delete it while others
    // still use it.
    QJSEngine::setObjectOwnership(appearance, QJSEngine::CppOwnership);
    return appearance;
}

void Appearance::setDark(bool dark) {
    // Setting the same value again notifies nobody.
    if (dark == dark_) return;
    dark_ = dark;
    emit darkChanged();
}

}  // namespace vt
