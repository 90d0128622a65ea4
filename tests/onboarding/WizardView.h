#pragma once

#include "WizardHarness.h"

#include "shell/QtTestApp.h"

#include <QPointF>
#include <QQuickItem>
#include <QQuickView>
#include <QString>

#include <memory>

namespace vt::test {

// The item of that object name in the item tree below `in` (a Repeater's delegates are visual
// children only), or null.
QQuickItem* findItem(QQuickItem* in, const QString& objectName);
// A press of the left button in the middle of the item, in its window.
void clickItem(QQuickItem* item);

// The wizard's root view in a window of its own (520 x 720), over a WizardHarness's services,
// as the wizard's window shows it: for looking at the screens, pressing their buttons and
// taking screenshots, light and dark.
class WizardView {
public:
    // Makes the application (with the application's style) before the harness needs one.
    explicit WizardView(WizardHarness::Parts parts = {});
    ~WizardView();

    WizardHarness& harness() { return *harness_; }
    QQuickView& window() { return *view_; }
    QQuickItem* root() const { return view_->rootObject(); }
    OnboardingCoordinator& coordinator() const;

    // The object of that type in the screen on show (its controller), or null.
    template <class T>
    T* find() const {
        auto* screen = root()->property("screen").template value<QQuickItem*>();
        return screen ? screen->findChild<T*>() : nullptr;
    }
    QQuickItem* item(const QString& objectName) const;
    // Waits until the current step's screen has slid fully in.
    bool settled();
    // A press of the left button in the middle of the item.
    void click(QQuickItem* item);
    void click(const QString& objectName) { click(item(objectName)); }
    // Screenshots of the window as it is now: <name>-light.png and <name>-dark.png.
    LightAndDark screenshots(const QString& name);
    // How many times the window was asked to close.
    int dismissals() const { return dismissals_; }
    // Destroys the view, as closing the window does.
    void close();

private:
    std::unique_ptr<WizardHarness> harness_;
    std::unique_ptr<QQuickView> view_;
    int dismissals_ = 0;
};

}  // namespace vt::test
