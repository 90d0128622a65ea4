#include "WizardView.h"

#include "app/ui/Appearance.h"
#include "shell/ApplicationStyle.h"
#include "shell/QmlModules.h"
#include "shell/QtTestApp.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QTest>

#include <gtest/gtest.h>

namespace vt::test {

WizardView::WizardView(WizardHarness::Parts parts) {
    // The application with its style, before the harness would make a plain one.
    qtApp();
    Appearance::instance().setDark(false);
    harness_ = std::make_unique<WizardHarness>(parts);
    view_ = std::make_unique<QQuickView>();
    followApplicationPalette(*view_);
    prepareQmlEngine(*view_->engine());
    view_->setInitialProperties({{"app", QVariant::fromValue(&harness_->app())}});
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(520, 720);
    // The wizard's content may be as low as 680.
    setNarrowestSize(*view_, QSize(520, 680));
    view_->setSource(QUrl(QStringLiteral("qrc:/Vellumtide/Onboarding/OnboardingView.qml")));
    for (const auto& error : view_->errors()) ADD_FAILURE() << error.toString().toStdString();
    if (!root()) throw std::runtime_error("the wizard's view did not load");
    QObject::connect(&coordinator(), &OnboardingCoordinator::dismissRequested, [this] { ++dismissals_; });
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
}

WizardView::~WizardView() {
    view_.reset();
    processEvents();
    harness_.reset();
}

OnboardingCoordinator& WizardView::coordinator() const {
    auto* coordinator = root()->property("coordinator").value<OnboardingCoordinator*>();
    if (!coordinator) throw std::runtime_error("the wizard's view has no coordinator");
    return *coordinator;
}

QQuickItem* findItem(QQuickItem* in, const QString& objectName) {
    if (!in) return nullptr;
    if (in->objectName() == objectName) return in;
    for (QQuickItem* child : in->childItems())
        if (QQuickItem* found = findItem(child, objectName)) return found;
    return nullptr;
}

void clickItem(QQuickItem* item) {
    if (!item || !item->window()) {
        ADD_FAILURE() << "no item to click";
        return;
    }
    EXPECT_TRUE(item->isVisible()) << item->objectName().toStdString();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(item->window(), Qt::LeftButton, {}, centre.toPoint());
    processEvents();
}

QQuickItem* WizardView::item(const QString& objectName) const {
    // The screen on show, when a leaving one still holds items of the same name.
    QQuickItem* found = findItem(root()->property("screen").value<QQuickItem*>(), objectName);
    if (!found) found = findItem(root(), objectName);
    if (!found) ADD_FAILURE() << "no item " << objectName.toStdString();
    return found;
}

bool WizardView::settled() {
    return processEventsUntil([&] {
        // Screens destroyed by steps taken outside the event loop (the tests' own calls).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* screen = root()->property("screen").value<QQuickItem*>();
        if (!screen || screen->x() != 0 || root()->property("leaving").value<QQuickItem*>()) return false;
        // The screens that slid out are gone.
        int screens = 0;
        for (QQuickItem* child : root()->childItems())
            if (child->objectName().endsWith(QStringLiteral("Screen"))) ++screens;
        return screens == 1;
    });
}

void WizardView::click(QQuickItem* item) { clickItem(item); }

namespace {
// Every text item below `item` that is not plain text (outside data must never be read as markup).
// A field's placeholder is the style's own item showing our fixed hint, not outside data.
void collectMarkupTexts(QQuickItem* item, QStringList& out) {
    const QQuickItem* parent = item->parentItem();
    const bool placeholder = parent && (parent->inherits("QQuickTextInput") || parent->inherits("QQuickTextEdit"));
    if (item->inherits("QQuickText") && !placeholder && item->property("textFormat").toInt() != Qt::PlainText)
        out << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) collectMarkupTexts(child, out);
}
}  // namespace

LightAndDark WizardView::screenshots(const QString& name) {
    EXPECT_TRUE(settled()) << name.toStdString();
    QStringList markup;
    collectMarkupTexts(root(), markup);
    EXPECT_TRUE(markup.isEmpty()) << name.toStdString() << ": " << markup.join(" | ").toStdString();
    LightAndDark pictures;
    Appearance::instance().setDark(false);
    processEventsUntil([] { return false; }, std::chrono::milliseconds(450));  // reveals and fades run out
    pictures.light = screenshot(*view_, name + "-light");
    Appearance::instance().setDark(true);
    processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    pictures.dark = screenshot(*view_, name + "-dark");
    Appearance::instance().setDark(false);
    processEvents();
    return pictures;
}

void WizardView::close() {
    view_.reset();
    processEvents();
}

}  // namespace vt::test
