/*
 * Keeps the chosen settings tab and answers questions about tabs by raw value. Each lookup
 * converts the raw value first, so an unknown one gives an empty string or URL.
 */
#include "shell/SettingsTabSelection.h"

#include <QFile>

namespace vt {

namespace {
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

// A missing source is replaced by moduleTabUrl(), so tabUrl() can call source_ without a test.
SettingsTabSelection::SettingsTabSelection(TabSource source, QObject* parent)
    : QObject(parent), source_(source ? std::move(source) : TabSource(&SettingsTabSelection::moduleTabUrl)) {}

void SettingsTabSelection::setSelectedTab(SettingsTab tab) {
    // Choosing the current tab again emits nothing, so bindings on it are not evaluated anew.
    if (tab == selected_) return;
    selected_ = tab;
    emit selectedTabChanged();
}

QString SettingsTabSelection::title(int raw) const {
    auto tab = settingsTabFromRawValue(raw);
    return tab ? text(vt::title(*tab)) : QString();
}

QString SettingsTabSelection::symbolName(int raw) const {
    auto tab = settingsTabFromRawValue(raw);
    return tab ? text(vt::symbolName(*tab)) : QString();
}

QString SettingsTabSelection::toolbarItemIdentifier(int raw) const {
    auto tab = settingsTabFromRawValue(raw);
    return tab ? QString::fromStdString(vt::toolbarItemIdentifier(*tab)) : QString();
}

QUrl SettingsTabSelection::tabUrl(int raw) const {
    auto tab = settingsTabFromRawValue(raw);
    return tab ? source_(*tab) : QUrl();
}

void SettingsTabSelection::select(int raw) {
    if (auto tab = settingsTabFromRawValue(raw)) setSelectedTab(*tab);
}

QUrl SettingsTabSelection::moduleTabUrl(SettingsTab tab) {
    // QFile needs the ":/" spelling and QML the "qrc:/" one, so the check runs on the path before
    // "qrc" is prefixed.
    const QString path = QStringLiteral(":/Vellumtide/Settings/") + text(vt::title(tab)) + QStringLiteral("Tab.qml");
    if (!QFile::exists(path)) return {};
    return QUrl(QStringLiteral("qrc") + path);
}

}  // namespace vt
