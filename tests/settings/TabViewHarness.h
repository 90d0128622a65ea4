#pragma once

// The settings window as the application opens it, on the tabs of this folder, over real
// services: the model manager against the model hosting stand-in, analytics and the beta
// programme over a settings file of the test's own (analytics not initialised, so nothing is
// sent), the tray's counter, the Qt main thread and a manual clock. Screenshots light and dark.

#include "app/DailyArchiveCounter.h"
#include "app/QtMainThread.h"
#include "app/TestAppServices.h"
#include "platform/Defaults.h"
#include "platform/Scheduler.h"
#include "records/AnalyticsManager.h"
#include "records/BetaTesterManager.h"
#include "settings/ModelHosting.h"
#include "shell/QtAppShell.h"
#include "shell/QtTestApp.h"

#include <QApplication>
#include <QColor>
#include <QPoint>
#include <QVariant>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>
#include <memory>
#include <string>

namespace vt::test {

class TabViewHarness {
public:
    TabViewHarness();
    ~TabViewHarness();

    // Opens (or builds anew) the settings window on `tab` and waits for the tab's first frame.
    QQuickWindow& open(SettingsTab tab);
    QQuickWindow* window() const { return shell_->settingsWindow(); }
    // The tab's root item.
    QQuickItem* tab() const;
    // An item of the window by its object name (items of repeaters and popups included).
    QQuickItem* find(const QString& name) const;
    // Any object of the tab by its object name: items, popups and dialogs.
    QObject* findObject(const QString& name) const;
    // A view model the tab made, by its object name.
    template <class T>
    T* viewModel(const QString& name) const {
        QQuickItem* root = tab();
        return root ? root->findChild<T*>(name) : nullptr;
    }

    // A value of the tab's QML context: "Theme.orange", "viewModel.preferences".
    QVariant evaluate(const QString& expression) const;
    QColor themeColor(const QString& name) const { return evaluate("Theme." + name).value<QColor>(); }

    // Clicks the middle of an item, as a person would.
    void click(QQuickItem* item);
    // The two halves of a click, as separate events (what happens between them is the test's).
    void press(QQuickItem* item);
    void release(QQuickItem* item);
    // Moves the pointer over the middle of an item.
    void hover(QQuickItem* item);
    // Types text into the focused item.
    void type(const QString& text);

    // Both appearances of the window: <name>-light.png and <name>-dark.png.
    LightAndDark screenshots(const QString& name);
    // The same for a state that `arrange` builds afresh in each appearance.
    LightAndDark screenshotsAnew(const QString& name, const std::function<void()>& arrange);

    // Lets the animations under way run out.
    static void settleAnimations();

    TestAppServices& services() { return *services_; }
    ModelHosting& hosting() { return hosting_; }
    ManualScheduler& scheduler() { return scheduler_; }
    Defaults& suite() { return suite_; }
    DailyArchiveCounter& counter() { return counter_; }

private:
    // Sends a pointer event to the middle of an item, then lets the window handle it.
    void atMiddleOf(QQuickItem* item, const std::function<void(QWindow*, QPoint)>& event);

    QApplication& app_ = qtApp();  // first: the main thread posts to it
    TempDir dir_{"tabs"};
    ModelHosting hosting_;
    Defaults& suite_ = Defaults::forFile(dir_ / "suite.json");
    AnalyticsManager analytics_{{&suite_}};
    BetaTesterManager beta_{suite_, analytics_};
    DailyArchiveCounter counter_{&suite_};
    QtMainThread mainThread_;
    ManualScheduler scheduler_;
    std::unique_ptr<TestAppServices> services_;
    std::unique_ptr<QtAppShell> shell_;
};

}  // namespace vt::test
