/*
 * Opens the real settings window in a test and drives it with synthetic input. The constructor
 * resets state that tests share, fills in the services and attaches the shell to them; the
 * destructor undoes this in the opposite direction. open() comes first, since lookups start from
 * the window or from the item in its tab loader, and find nothing without them. Pointer events
 * share one helper that aims at an item's centre and then processes events. Both screenshot
 * methods switch the application-wide appearance and end on light.
 */
#include "settings/TabViewHarness.h"

#include "app/ui/Appearance.h"
#include "platform/Paths.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QTest>

namespace vt::test {

namespace {

// Searches the visual tree depth first, an item before its children, and returns the first match.
// Items made by a repeater may lie outside the window's QObject tree, where findChild() would miss
// them.
QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findIn(child, name)) return found;
    return nullptr;
}

}  // namespace

TabViewHarness::TabViewHarness() {
    // The tests of one program share the standard defaults and the autostart folder.
    for (const char* key : {"SUAutomaticallyUpdate", "skipQuitConfirmation"}) Defaults::standard().remove(key);
    std::filesystem::remove(autostartDirectory() / "vellumtide.desktop");
    counter_.saveState({0, Date::now(), false});
    TestAppServices::Parts parts;
    parts.mainThread = &mainThread_;
    parts.scheduler = &scheduler_;
    parts.modelManager = &hosting_.manager();
    parts.analytics = &analytics_;
    parts.betaTesterManager = &beta_;
    parts.counter = &counter_;
    services_ = std::make_unique<TestAppServices>(parts);
    QtAppShell::Options options;
    options.trayIcon = false;
    shell_ = std::make_unique<QtAppShell>(options);
    shell_->attach(*services_);
}

TabViewHarness::~TabViewHarness() {
    // The window closes, and the events this causes are processed, while the shell is still
    // attached to the services.
    if (shell_->settingsWindow()) shell_->settingsWindow()->close();
    processEvents();
    shell_->detach();
    shell_.reset();
    processEvents();
    // The appearance is a singleton that outlives the harness, so a test that ended in dark must
    // not pass it on.
    Appearance::instance().setDark(false);
}

void TabViewHarness::settleAnimations() {
    // Longer than the tabs' animations (a switch, a row opening), so that a picture shows where
    // they end.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
}

QQuickWindow& TabViewHarness::open(SettingsTab tab) {
    shell_->openSettings(tab);
    processEvents();
    QQuickWindow* w = shell_->settingsWindow();
    // A changed selection alone does not mean the loader holds the tab's item, so both are
    // awaited. `this->` is needed because the parameter hides the method.
    processEventsUntil([&] { return tab == shell_->tabSelection().selectedTab() && this->tab() != nullptr; });
    setSettingsWindowNarrowest(*w);
    return *w;
}

QQuickItem* TabViewHarness::tab() const {
    QQuickWindow* w = window();
    auto* loader = w ? w->findChild<QQuickItem*>("tabLoader") : nullptr;
    // A loader's `item` is null until its component has been created, so callers can poll this.
    return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
}

QQuickItem* TabViewHarness::find(const QString& name) const {
    QQuickWindow* w = window();
    if (!w) return nullptr;
    // Starting from the topmost item takes in the overlay, where Qt Quick Controls puts open
    // popups.
    QQuickItem* root = w->contentItem();
    while (root->parentItem()) root = root->parentItem();
    if (QQuickItem* found = findIn(root, name)) return found;
    // The QObject tree may still hold an item that has no place in the visual tree yet, such as
    // one in an unopened popup.
    return w->findChild<QQuickItem*>(name);
}

QVariant TabViewHarness::evaluate(const QString& expression) const {
    QQuickItem* root = tab();
    if (!root) return {};
    // The root's own context and scope let ids, properties and imported types resolve as in the
    // tab's QML. An expression that fails gives an invalid QVariant.
    QQmlExpression e(qmlContext(root), root, expression);
    return e.evaluate();
}

QObject* TabViewHarness::findObject(const QString& name) const {
    // Popups and dialogs are QObjects but not items, so find() cannot return them and the tab's
    // object tree is searched next.
    if (QQuickItem* item = find(name)) return item;
    QQuickItem* root = tab();
    return root ? root->findChild<QObject*>(name) : nullptr;
}

void TabViewHarness::atMiddleOf(QQuickItem* item, const std::function<void(QWindow*, QPoint)>& event) {
    if (!item || !window()) return;
    // The centre is taken in item coordinates and mapped to the scene: an unscaled 100 by 20 item
    // at (40, 60) gets the event at (90, 70).
    event(window(), item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    processEvents();
}

void TabViewHarness::click(QQuickItem* item) {
    atMiddleOf(item, [](QWindow* w, QPoint at) { QTest::mouseClick(w, Qt::LeftButton, {}, at); });
}

void TabViewHarness::press(QQuickItem* item) {
    atMiddleOf(item, [](QWindow* w, QPoint at) { QTest::mousePress(w, Qt::LeftButton, {}, at); });
}

void TabViewHarness::release(QQuickItem* item) {
    atMiddleOf(item, [](QWindow* w, QPoint at) { QTest::mouseRelease(w, Qt::LeftButton, {}, at); });
}

void TabViewHarness::hover(QQuickItem* item) {
    atMiddleOf(item, [](QWindow* w, QPoint at) { QTest::mouseMove(w, at); });
}

void TabViewHarness::type(const QString& text) {
    if (!window()) return;
    // Text must stay within Latin-1, since toLatin1() turns other characters into 0.
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
    processEvents();
}

LightAndDark TabViewHarness::screenshots(const QString& name) {
    LightAndDark pictures;
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        settleAnimations();
        (dark ? pictures.dark : pictures.light) = screenshot(*window(), name + (dark ? "-dark" : "-light"));
    }
    Appearance::instance().setDark(false);
    processEvents();
    return pictures;
}

}  // namespace vt::test

namespace vt::test {

LightAndDark TabViewHarness::screenshotsAnew(const QString& name, const std::function<void()>& arrange) {
    LightAndDark pictures;
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        processEvents();
        // Runs after the switch, so whatever it opens is created in that appearance. It may also
        // replace the window, which is why window() is asked again for the picture.
        arrange();
        settleAnimations();
        (dark ? pictures.dark : pictures.light) = screenshot(*window(), name + (dark ? "-dark" : "-light"));
    }
    Appearance::instance().setDark(false);
    processEvents();
    return pictures;
}

}  // namespace vt::test
