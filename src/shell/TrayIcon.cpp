/*
 * Shows the tray icon, its menu and two alerts on behalf of a MenubarController, which is
 * constructed with this object. State comes in through showIcon(), showToolTip() and showMenu();
 * clicks and answers go back through perform() and finishQuit(). start() must follow construction:
 * it publishes the icon and, if no tray host is there, waits for one. actions_ and shownEntries_
 * run in parallel, index by index, which lets a changed menu be updated in place.
 */
#include "shell/TrayIcon.h"

#include "app/AppServices.h"
#include "app/MenubarController.h"
#include "app/ui/Appearance.h"
#include "app/ui/SymbolImages.h"
#include "platform/Log.h"
#include "shell/MenubarIcon.h"
#include "shell/QtAppShell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

namespace vt {

namespace {
constexpr const char* kTrayIconTag = "Vellumtide";
}  // namespace

// Escapes text so that no character is taken for a mnemonic mark. A menu Qt draws itself needs
// each "&" doubled. An exported menu marks mnemonics with "_", so those are doubled, and only the
// first "&" is, because Qt's exporter converts just that one. "A & B & C_d" becomes "A && B &&
// C_d" when drawn by Qt and "A && B & C__d" when exported.
QString menuText(const std::string& text, bool exportedOverDBus) {
    QString shown = QString::fromStdString(text);
    if (!exportedOverDBus) return shown.replace(QStringLiteral("&"), QStringLiteral("&&"));
    shown.replace(QStringLiteral("_"), QStringLiteral("__"));
    if (const auto first = shown.indexOf(QLatin1Char('&')); first >= 0) shown.insert(first, QLatin1Char('&'));
    return shown;
}

TrayIcon::TrayIcon(AppServices& services, Options options)
    : services_(services),
      options_(std::move(options)),
      menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>()) {
    tray_->setContextMenu(menu_.get());
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { controller_->menuWillOpen(); });
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is a plain click, for which Qt opens no context menu itself; the visibility test
        // avoids popping up a menu that is already open.
        if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
    });
    connect(&Appearance::instance(), &Appearance::darkChanged, this, [this] {
        redrawIcon();
        // With the list unchanged, showMenu() would return early and keep the old icons; clearing
        // it forces a rebuild.
        shownEntries_.clear();  // symbols take the new text colour
        showMenu(controller_->menu());
    });
    // Made last, once the menu and tray it works on through this object exist. The lambdas above
    // use controller_ only when their signals fire.
    controller_ = std::make_unique<MenubarController>(services_, *this);
}

// The timers stop first, as their callbacks use this object. The alerts go before the controller,
// because an answer to the quit alert ends in controller_->finishQuit().
TrayIcon::~TrayIcon() {
    hostPoll_.cancel();
    hostDeadline_.cancel();
    if (quitAlert_) delete quitAlert_.data();
    if (updateAlert_) delete updateAlert_.data();
    controller_.reset();
    tray_->hide();
}

void TrayIcon::refreshHasNoAccounts() { controller_->refreshHasNoAccounts(); }

void TrayIcon::start() {
    redrawIcon();
    controller_->start();
    tray_->show();
    followPublication();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        shown_ = true;
        return;
    }
    waitForTrayHost();
}

void TrayIcon::followPublication() {
    // The toolkit hands a context menu to the platform only to export it as a StatusNotifierItem's
    // menu; in an XEmbed tray it draws the menu itself.
    const bool overDBus = menu_->platformMenu() != nullptr;
    // Only the escaping of the texts depends on this flag, so entries are applied again just when
    // it flips.
    if (overDBus == exportsMenuOverDBus_) return;
    exportsMenuOverDBus_ = overDBus;
    for (qsizetype i = 0; i < actions_.size() && i < static_cast<qsizetype>(shownEntries_.size()); ++i)
        applyEntry(*actions_[i], shownEntries_[static_cast<std::size_t>(i)]);
}

// Two timers run side by side: a poll each second and a single deadline. With the default of 10
// seconds, a host seen at 4 cancels the deadline and no settings window opens. One that comes at
// 15 finds the settings already requested, but the poll is still running and shows the icon then.
void TrayIcon::waitForTrayHost() {
    logLine(kTrayIconTag, "No tray host yet, waiting for one");
    hostPoll_ = services_.scheduler().every(1.0, [this] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
        logLine(kTrayIconTag, "Tray host appeared, showing the tray icon");
        shown_ = true;
        // Hiding and showing again publishes the icon anew, now that a host is there to take it;
        // the menu's export is then checked again.
        tray_->hide();
        tray_->show();
        followPublication();
        hostDeadline_.cancel();
        hostPoll_.cancel();
    });
    hostDeadline_ = services_.scheduler().after(options_.hostWaitSeconds, [this] {
        if (shown_) return;
        logLine(kTrayIconTag, "No tray host appeared");
        services_.openSettingsUnlessAWindowShows(SettingsTab::general);
    });
}

void TrayIcon::redrawIcon() { tray_->setIcon(menubarIcon(icon_, Appearance::instance().dark())); }

void TrayIcon::showIcon(const MenubarIconState& icon) {
    // The null test matters for a first state equal to the default icon_: without it the tray
    // could stay without an image.
    if (icon == icon_ && !tray_->icon().isNull()) return;
    icon_ = icon;
    redrawIcon();
}

void TrayIcon::showToolTip(const std::string& text) { tray_->setToolTip(QString::fromStdString(text)); }

// Serves new and reused actions alike. Font and icon are set here but not cleared, which holds
// because showMenu() reuses an action only when `detail` and `symbol` are the same.
void TrayIcon::applyEntry(QAction& action, const MenuEntry& entry) {
    if (entry.separator) {
        action.setVisible(entry.visible);
        return;
    }
    action.setText(menuText(entry.text, exportsMenuOverDBus_));
    action.setEnabled(entry.enabled);
    action.setVisible(entry.visible);
    action.setToolTip(QString::fromStdString(entry.accessibilityLabel.empty() ? entry.text : entry.accessibilityLabel));
    if (entry.detail) {
        QFont font = QApplication::font();
        font.setPixelSize(11);
        action.setFont(font);
    }
    if (!entry.shortcut.empty()) {
        action.setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
        action.setShortcutVisibleInContextMenu(true);
    }
    if (!entry.symbol.empty()) {
        const QColor ink = QApplication::palette().color(QPalette::ButtonText);
        QIcon icon;
        for (int size : {16, 32})
            icon.addPixmap(QPixmap::fromImage(renderSymbol(QString::fromStdString(entry.symbol), QSize(size, size), ink)));
        action.setIcon(icon);
    }
}

void TrayIcon::showMenu(const std::vector<MenuEntry>& entries) {
    if (entries == shownEntries_) return;
    // Shape means what an existing action cannot change: its kind, its command (captured by its
    // triggered handler), its small font and its symbol. A new text or enabled state alone updates
    // that one action; one entry more or a different command rebuilds the whole menu.
    bool sameShape = entries.size() == shownEntries_.size();
    for (std::size_t i = 0; sameShape && i < entries.size(); ++i)
        sameShape = entries[i].separator == shownEntries_[i].separator && entries[i].command == shownEntries_[i].command &&
                    entries[i].detail == shownEntries_[i].detail && entries[i].symbol == shownEntries_[i].symbol;
    if (sameShape) {
        // An open menu keeps its items; only what changed is redrawn.
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!(entries[i] == shownEntries_[i])) applyEntry(*actions_[static_cast<qsizetype>(i)], entries[i]);
        shownEntries_ = entries;
        return;
    }
    // clear() deletes the actions the menu owns, so the pointers in actions_ must go with them.
    menu_->clear();
    actions_.clear();
    for (const MenuEntry& entry : entries) {
        QAction* action = entry.separator ? menu_->addSeparator() : menu_->addAction(QString());
        applyEntry(*action, entry);
        if (entry.command != MenuCommand::none) {
            // Copied, because `entry` refers to the caller's list, which the handler may outlive.
            const MenuCommand command = entry.command;
            connect(action, &QAction::triggered, this, [this, command] { controller_->perform(command); });
        }
        actions_.push_back(action);
    }
    shownEntries_ = entries;
}

QQuickWindow* TrayIcon::makeAlert(const QVariantMap& properties) {
    if (!options_.makeWindow) return nullptr;
    QQuickWindow* alert = options_.makeWindow(QStringLiteral("AlertWindow.qml"), properties);
    if (!alert) return nullptr;
    // Gone once answered (the close box answers too); the pointers to it clear themselves.
    connect(alert, &QWindow::visibleChanged, alert, [alert](bool visible) {
        if (!visible) alert->deleteLater();
    });
    return alert;
}

void TrayIcon::askToQuit() {
    if (QQuickWindow* open = quitAlert_.data()) {
        open->raise();
        open->requestActivate();
        return;
    }
    QQuickWindow* alert = makeAlert({{QStringLiteral("message"), QStringLiteral("Quit Vellumtide?")},
                                     {QStringLiteral("informativeText"),
                                      QStringLiteral("Vellumtide will stop processing emails when closed.")},
                                     {QStringLiteral("checkBoxText"), QStringLiteral("Do not show this again")},
                                     {QStringLiteral("defaultTitle"), QStringLiteral("Quit")},
                                     {QStringLiteral("cancelTitle"), QStringLiteral("Cancel")}});
    if (!alert) {
        // Failing to ask counts as a yes, so that Quit still works; the second argument, false,
        // says that "Do not show this again" was not ticked.
        logLine(kTrayIconTag, "ERROR: The quit confirmation could not be shown; quitting without it");
        controller_->finishQuit(true, false);
        return;
    }
    alert->setObjectName(QStringLiteral("quitConfirmation"));
    // Set before show(), since a change of modality has no effect on a window already visible.
    alert->setModality(Qt::ApplicationModal);
    connect(alert, SIGNAL(answered(bool, bool)), this, SLOT(quitAnswered(bool, bool)));
    quitAlert_ = alert;
    QtAppShell::centerOnMouseScreen(*alert);
    alert->show();
    alert->requestActivate();
}

void TrayIcon::quitAnswered(bool confirmed, bool dontAskAgain) { controller_->finishQuit(confirmed, dontAskAgain); }

// An alert that still exists is reused with the new texts, so repeated failures do not pile up
// windows. It is centred only when made and so stays where the user moved it.
void TrayIcon::showUpdateCheckFailure(const std::string& message, const std::string& address) {
    QQuickWindow* alert = updateAlert_.data();
    if (!alert) {
        alert = makeAlert({{QStringLiteral("message"), QStringLiteral("The update could not be opened")},
                           {QStringLiteral("defaultTitle"), QStringLiteral("OK")}});
        if (!alert) {
            logLine(kTrayIconTag, "ERROR: The update alert could not be shown: %@ %@", message, address);
            return;
        }
        alert->setObjectName(QStringLiteral("updateCheckFailure"));
        alert->setModality(Qt::NonModal);
        updateAlert_ = alert;
        QtAppShell::centerOnMouseScreen(*alert);
    }
    // The texts come from the update feed: the window shows them as plain text.
    alert->setProperty("informativeText", QString::fromStdString(message));
    alert->setProperty("address", QString::fromStdString(address));
    alert->show();
    alert->raise();
    alert->requestActivate();
}

}  // namespace vt
