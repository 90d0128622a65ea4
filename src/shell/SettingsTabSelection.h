#pragma once

#include "app/SettingsTab.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace vt {

// The settings window's selected tab, kept by the shell for the life of the process (the window
// is rebuilt on every opening, the selection stays), and what the toolbar shows of each tab.
// Main thread only.
class SettingsTabSelection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("kept by the application shell")
    Q_PROPERTY(int selectedTab READ selectedTabRaw NOTIFY selectedTabChanged)
    Q_PROPERTY(QString selectedTitle READ selectedTitle NOTIFY selectedTabChanged)
    Q_PROPERTY(int count READ count CONSTANT)
public:
    // The file of a tab's view; an empty URL while there is none (the window then shows an empty
    // area).
    using TabSource = std::function<QUrl(SettingsTab)>;

    explicit SettingsTabSelection(TabSource source = {}, QObject* parent = nullptr);

    SettingsTab selectedTab() const { return selected_; }
    void setSelectedTab(SettingsTab tab);
    int selectedTabRaw() const { return rawValue(selected_); }
    QString selectedTitle() const { return title(rawValue(selected_)); }
    int count() const { return static_cast<int>(kAllSettingsTabs.size()); }

    Q_INVOKABLE QString title(int raw) const;
    Q_INVOKABLE QString symbolName(int raw) const;
    Q_INVOKABLE QString toolbarItemIdentifier(int raw) const;
    Q_INVOKABLE QUrl tabUrl(int raw) const;
    // A toolbar item was clicked: selects the tab of a raw value 0 to 4, ignores anything else.
    Q_INVOKABLE void select(int raw);

    // qrc:/Vellumtide/Settings/<Title>Tab.qml, when the module has that file.
    static QUrl moduleTabUrl(SettingsTab tab);

signals:
    void selectedTabChanged();

private:
    TabSource source_;
    SettingsTab selected_ = SettingsTab::general;
};

}  // namespace vt
