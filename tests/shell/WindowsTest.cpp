// The three windows offscreen: sizes, the settings toolbar and its tab views made anew, the
// wizard's window and its view, the blocked window that cannot be closed, the activation
// policy's rules and the placement on the screen under the pointer.
#include "app/ApplicationInfo.h"
#include "app/DailyArchiveCounter.h"
#include "app/QtMainThread.h"
#include "app/TestAppServices.h"
#include "app/ui/AppHandle.h"
#include "app/ui/Appearance.h"
#include "fixtures/LongTexts.h"
#include "fixtures/TestSupport.h"
#include "platform/Defaults.h"
#include "platform/Scheduler.h"
#include "shell/ApplicationIcon.h"
#include "shell/ApplicationIconCheck.h"
#include "shell/ColourCheck.h"
#include "shell/QtAppShell.h"
#include "shell/QtTestApp.h"
#include "shell/WindowPlacement.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace vt {
namespace {

using Policy = QtAppShell::ActivationPolicy;

// A tab view and a wizard view of the test's own, with the contract's required property.
constexpr const char* kTabQml = R"(
import QtQuick
import Vellumtide.Ui
Rectangle {
    required property AppHandle app
    color: Theme.controlBackground
    Text { anchors.centerIn: parent; text: "%1 tab"; font: Theme.title; color: Theme.primary }
}
)";
constexpr const char* kWizardQml = R"(
import QtQuick
import Vellumtide.Ui
Item {
    required property AppHandle app
    signal dismissRequested()
}
)";

class WindowsTest : public ::testing::Test {
protected:
    WindowsTest() {
        counter.saveState({0, Date::now(), false});
        for (SettingsTab tab : kAllSettingsTabs) {
            const std::string name(title(tab));
            test::writeTextFile(dir / (name + "Tab.qml"), QString::fromUtf8(kTabQml).arg(QString::fromStdString(name)).toStdString());
        }
        test::writeTextFile(dir / "Wizard.qml", kWizardQml);
    }

    QtAppShell::Options options() {
        QtAppShell::Options o;
        o.tabSource = [this](SettingsTab tab) {
            return QUrl::fromLocalFile(QString::fromStdString((dir / (std::string(title(tab)) + "Tab.qml")).string()));
        };
        o.onboardingViewUrl = QUrl::fromLocalFile(QString::fromStdString((dir / "Wizard.qml").string()));
        o.trayIcon = false;
        return o;
    }

    // An item of the window by its object name (Repeater items are not QObject children).
    static QQuickItem* findItem(QQuickItem* item, const QString& name) {
        if (!item) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findItem(child, name)) return found;
        return nullptr;
    }
    static QQuickItem* findItem(QQuickWindow* window, const QString& name) {
        QQuickItem* root = window->contentItem();
        while (root->parentItem()) root = root->parentItem();
        return findItem(root, name);
    }

    static QQuickItem* tabView(QQuickWindow* window) {
        auto* loader = window ? window->findChild<QQuickItem*>("tabLoader") : nullptr;
        return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    }

    test::TempDir dir{"windows"};
    // The application comes first: the main thread posts to it.
    QApplication& app = test::qtApp();
    QtMainThread mainThread;
    ManualScheduler scheduler;
    Defaults& shared = Defaults::forFile(dir / "shared.json");
    DailyArchiveCounter counter{&shared};
    test::TestAppServices::Parts parts(DailyArchiveCounter* withCounter) {
        test::TestAppServices::Parts p;
        p.mainThread = &mainThread;
        p.scheduler = &scheduler;
        p.counter = withCounter;
        return p;
    }
    test::TestAppServices services{parts(&counter)};
};

TEST_F(WindowsTest, SettingsWindowShowsTheChosenTabAndMakesItsViewAnew) {
    QtAppShell shell(options());
    shell.attach(services);
    shell.openSettings(SettingsTab::accounts);
    QQuickWindow* window = shell.settingsWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), "Accounts");
    EXPECT_EQ(shell.activationPolicy(), Policy::regular);
    auto* content = window->findChild<QQuickItem*>("settingsContent");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->width(), 600);
    EXPECT_EQ(content->height(), 520);
    EXPECT_EQ(window->width(), 600);
    EXPECT_EQ(window->minimumWidth(), window->maximumWidth());

    QPointer<QQuickItem> accounts = tabView(window);
    ASSERT_TRUE(accounts);
    EXPECT_EQ(accounts->width(), 600);
    EXPECT_GE(accounts->height(), 420);
    auto* handle = accounts->property("app").value<AppHandle*>();
    ASSERT_TRUE(handle);
    EXPECT_EQ(&handle->services(), &services);

    // A click on the toolbar's Model item: the tab, the title, a new view; the old one is gone.
    auto* modelItem = findItem(window, "settings.Model");
    ASSERT_TRUE(modelItem);
    QTest::mouseClick(window, Qt::LeftButton, {}, modelItem->mapToScene(QPointF(modelItem->width() / 2, modelItem->height() / 2)).toPoint());
    test::processEvents();
    EXPECT_EQ(shell.tabSelection().selectedTab(), SettingsTab::model);
    EXPECT_EQ(window->title(), "Model");
    EXPECT_FALSE(accounts);
    QPointer<QQuickItem> model = tabView(window);
    ASSERT_TRUE(model);

    // Opening again closes the window and makes a new one with a new view; the selection stays
    // with the shell.
    QPointer<QQuickWindow> first = window;
    shell.openSettings(SettingsTab::general);
    test::processEvents();
    EXPECT_FALSE(first);
    EXPECT_FALSE(model);
    ASSERT_TRUE(shell.settingsWindow());
    EXPECT_EQ(shell.settingsWindow()->title(), "General");
    QPointer<QQuickItem> general = tabView(shell.settingsWindow());
    ASSERT_TRUE(general);

    // Closing forgets the window and its view, and goes back to the accessory policy.
    shell.settingsWindow()->close();
    test::processEvents();
    EXPECT_FALSE(shell.settingsWindow());
    EXPECT_FALSE(general);
    EXPECT_EQ(shell.activationPolicy(), Policy::accessory);
    EXPECT_EQ(shell.tabSelection().selectedTab(), SettingsTab::general);
}

TEST_F(WindowsTest, ATabWithoutAViewFileLeavesTheAreaEmptyAndNoCounterNoWindow) {
    QtAppShell::Options o = options();
    o.tabSource = [](SettingsTab) { return QUrl(); };
    QtAppShell shell(o);
    shell.attach(services);
    shell.openSettings(SettingsTab::filtering);
    ASSERT_TRUE(shell.settingsWindow());
    EXPECT_FALSE(tabView(shell.settingsWindow()));
    EXPECT_EQ(shell.settingsWindow()->title(), "Filtering");

    test::TestAppServices early(parts(nullptr));
    QtAppShell before(options());
    before.attach(early);
    before.openSettings(SettingsTab::general);
    EXPECT_FALSE(before.settingsWindow());
    EXPECT_EQ(before.activationPolicy(), Policy::accessory);
}

TEST_F(WindowsTest, WizardWindowHostsItsViewUntilItAsksToBeDismissed) {
    QtAppShell shell(options());
    shell.attach(services);
    shell.openOnboardingWindow();
    EXPECT_EQ(shell.activationPolicy(), Policy::regular);
    EXPECT_FALSE(shell.onboardingWindow());  // shown on a later turn of the loop
    ASSERT_TRUE(test::processEventsUntil([&] { return shell.onboardingWindow() != nullptr; }));
    QQuickWindow* window = shell.onboardingWindow();
    EXPECT_EQ(window->width(), 520);
    EXPECT_EQ(window->height(), 720);
    auto* loader = window->findChild<QQuickItem*>("onboardingLoader");
    ASSERT_TRUE(loader);
    QPointer<QQuickItem> view = loader->property("item").value<QQuickItem*>();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->property("app").value<AppHandle*>());

    // Asking again while it shows brings the same window forward.
    shell.openOnboardingWindow();
    test::processEvents();
    EXPECT_EQ(shell.onboardingWindow(), window);

    // The settings window opens beside it; closing the settings window keeps the policy.
    shell.openSettings(SettingsTab::general);
    shell.settingsWindow()->close();
    test::processEvents();
    EXPECT_EQ(shell.activationPolicy(), Policy::regular);

    QMetaObject::invokeMethod(view.data(), "dismissRequested");
    test::processEvents();
    EXPECT_FALSE(shell.onboardingWindow());
    EXPECT_FALSE(view);
    EXPECT_EQ(shell.activationPolicy(), Policy::accessory);

    // A closed wizard comes back as a new window with a new view.
    shell.openOnboardingWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return shell.onboardingWindow() != nullptr; }));
}

TEST_F(WindowsTest, OnboardingClosingKeepsThePolicyWhileSettingsShows) {
    QtAppShell shell(options());
    shell.attach(services);
    shell.openOnboardingWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return shell.onboardingWindow() != nullptr; }));
    shell.openSettings(SettingsTab::general);
    shell.onboardingWindow()->close();
    test::processEvents();
    EXPECT_EQ(shell.activationPolicy(), Policy::regular);
    shell.settingsWindow()->close();
    test::processEvents();
    EXPECT_EQ(shell.activationPolicy(), Policy::accessory);
}

TEST_F(WindowsTest, BlockedWindowStaysOpenAndIsMadeOnce) {
    QtAppShell shell(options());
    shell.attach(services);
    shell.showBlockedVersionWindow("This build has a data-loss bug. <b>Update</b> now.");
    QQuickWindow* window = shell.blockedVersionWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width(), 450);
    EXPECT_GE(window->height(), 400);
    EXPECT_FALSE(window->flags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(window->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(shell.activationPolicy(), Policy::regular);

    // A close request (the window manager's, Alt+F4's) is refused; Escape does nothing.
    window->close();
    QTest::keyClick(window, Qt::Key_Escape);
    test::processEvents();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shell.blockedVersionWindow(), window);

    shell.showBlockedVersionWindow("again");
    EXPECT_EQ(shell.blockedVersionWindow(), window);

    // The reason is plain text, and the installed version is named.
    auto* reason = window->findChild<QObject*>("reasonText");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->property("text").toString(), "This build has a data-loss bug. <b>Update</b> now.");
    EXPECT_EQ(reason->property("textFormat").toInt(), 0);  // Text.PlainText
    auto* version = window->findChild<QQuickItem*>("versionText");
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->property("text").toString().startsWith("Current version: "));
    // Nothing is cut: the last line ends above the window's bottom edge.
    EXPECT_LE(version->mapToScene(QPointF(0, version->height())).y(), window->height() - 16);

    // Return presses Download Update: the updater's check.
    window->requestActivate();
    QTest::keyClick(window, Qt::Key_Return);
    test::processEvents();
    EXPECT_EQ(services.updateCheckCount(), 1);

    // Closing the settings window while only the blocked window shows: accessory.
    shell.openSettings(SettingsTab::general);
    shell.settingsWindow()->close();
    test::processEvents();
    EXPECT_EQ(shell.activationPolicy(), Policy::accessory);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowsTest, DownloadUpdateSaysInTheBlockedWindowWhyNoPageOpened) {
    QtAppShell shell(options());
    shell.attach(services);
    shell.showBlockedVersionWindow("This build loses mail on some servers.");
    QQuickWindow* window = shell.blockedVersionWindow();
    ASSERT_TRUE(window);
    auto* message = window->findChild<QQuickItem*>("downloadMessage");
    auto* button = window->findChild<QQuickItem*>("downloadButton");
    ASSERT_TRUE(message && button);
    EXPECT_FALSE(message->isVisible());

    // A feed that could not be read: another press may get through.
    const std::string noFeed = "No update information could be loaded. Check your internet connection and try again.";
    services.updateCheckAnswer = {false, noFeed};
    // The button's press; the answer comes later, on the main thread.
    QMetaObject::invokeMethod(window, "downloadTapped");
    // While the updater looks, the window says so and takes no second press.
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->property("text").toString(), "Looking for the download page\u2026");
    EXPECT_FALSE(button->isEnabled());
    // Its title readable meanwhile, in either appearance (grabbed without letting the answer in).
    test::LightAndDark looking;
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        (dark ? looking.dark : looking.light) = window->grabWindow();
    }
    Appearance::instance().setDark(false);
    test::expectControlsTakeAppearance(looking, {{{button, true}}}, "looking for the download page");
    QMetaObject::invokeMethod(window, "downloadTapped");
    ASSERT_TRUE(test::processEventsUntil([&] { return button->isEnabled(); }));
    EXPECT_EQ(services.updateCheckCount(), 1);
    EXPECT_EQ(message->property("text").toString().toStdString(), noFeed);

    // A feed that names no secure page: every press would give that answer again, so the button
    // offers none, and Return presses nothing, under the words that say why.
    const std::string why = "The update feed gives no secure (https) download page for version 1.2. Please try again later.";
    services.updateCheckAnswer = {false, why, "", true};
    window->requestActivate();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return message->property("text").toString().toStdString() == why; }));
    EXPECT_EQ(services.updateCheckCount(), 2);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(message->property("textFormat").toInt(), 0);  // Text.PlainText
    EXPECT_TRUE(message->isVisible());
    QTest::keyClick(window, Qt::Key_Return);
    QMetaObject::invokeMethod(window, "downloadTapped");
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(services.updateCheckCount(), 2);
    EXPECT_FALSE(button->isEnabled());
    // Nothing is cut: the window grew for the message.
    auto* version = window->findChild<QQuickItem*>("versionText");
    ASSERT_TRUE(version);
    EXPECT_LE(version->mapToScene(QPointF(0, version->height())).y(), window->height() - 16);
    test::LightAndDark blocked;
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        (dark ? blocked.dark : blocked.light) =
            test::screenshot(*window, dark ? "blocked-window-no-download-page-dark" : "blocked-window-no-download-page-light");
    }
    Appearance::instance().setDark(false);
    test::expectControlsTakeAppearance(blocked, {{{button, true}}}, "no download page");

    // A page that opened needs no words.
    shell.detach();
    shell.attach(services);
    shell.showBlockedVersionWindow("This build loses mail on some servers.");
    window = shell.blockedVersionWindow();
    ASSERT_TRUE(window);
    message = window->findChild<QQuickItem*>("downloadMessage");
    button = window->findChild<QQuickItem*>("downloadButton");
    ASSERT_TRUE(message && button);
    EXPECT_TRUE(button->isEnabled());
    services.updateCheckAnswer = {true, ""};
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->requestActivate();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(test::processEventsUntil([&] { return services.updateCheckCount() == 3 && button->isEnabled(); }));
    EXPECT_FALSE(message->isVisible());
}

TEST_F(WindowsTest, WindowsOpenInTheMiddleOfTheScreenUnderThePointer) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2) << "the offscreen platform was not given two screens";
    QtAppShell shell(options());
    shell.attach(services);
    for (QScreen* screen : screens) {
        SCOPED_TRACE(screen->name().toStdString());
        const QRect area = screen->availableGeometry();
        QCursor::setPos(area.center() + QPoint(100, -50));
        shell.openSettings(SettingsTab::general);
        QQuickWindow* window = shell.settingsWindow();
        ASSERT_TRUE(window);
        EXPECT_EQ(window->screen(), screen);
        EXPECT_NEAR(window->x() + window->width() / 2.0, area.x() + area.width() / 2.0, 1);
        EXPECT_NEAR(window->y() + window->height() / 2.0, area.y() + area.height() / 2.0, 1);
    }
}

// A window goes in the middle of the screen's available area, frame and all, and inside it whole:
// made as small as the area allows down to its least size, at the area's top left when larger.
TEST(WindowPlacement, InTheMiddleOfTheAvailableAreaAndInsideIt) {
    struct Row {
        const char* name;
        QRect area;
        QSize size, least;
        QMargins frame;
        QRect placed;
    };
    const Row rows[] = {
        {"fits", {0, 0, 1024, 768}, {520, 720}, {520, 240}, {}, {252, 24, 520, 720}},
        {"fits on the second screen", {1024, 0, 1280, 800}, {600, 584}, {600, 484}, {}, {1364, 108, 600, 584}},
        {"as high as the screen", {0, 0, 1024, 600}, {520, 720}, {520, 240}, {}, {252, 0, 520, 600}},
        {"below a panel, its frame inside too", {0, 32, 1024, 568}, {520, 720}, {520, 240}, {1, 30, 1, 1},
         {252, 62, 520, 537}},
        {"framed, fitting", {0, 0, 1024, 768}, {600, 584}, {600, 484}, {2, 28, 2, 2}, {212, 105, 600, 584}},
        {"no smaller than its least size: at the top", {0, 0, 800, 400}, {600, 584}, {600, 484}, {}, {100, 0, 600, 484}},
        {"too wide: at the left", {0, 0, 400, 300}, {520, 720}, {520, 240}, {}, {0, 0, 520, 300}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QRect placed = WindowPlacement::inArea(row.area, row.size, row.least, row.frame);
        EXPECT_EQ(placed.x(), row.placed.x());
        EXPECT_EQ(placed.y(), row.placed.y());
        EXPECT_EQ(placed.width(), row.placed.width());
        EXPECT_EQ(placed.height(), row.placed.height());
    }
}

// The windows' icon: the one of the icon theme that has the application's (an installation's),
// else its own, the envelope on its blue tile; at the sizes a window hands its desktop.
TEST(ApplicationIcon, TheInstalledThemesElseItsOwnAtEverySize) {
    test::qtApp();
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    const std::vector<int> sizes = {16, 22, 24, 32, 48, 64, 128, 256};
    auto sizesOf = [](const QIcon& icon) {
        std::vector<int> found;
        for (const QSize& size : icon.availableSizes()) found.push_back(size.width());
        std::sort(found.begin(), found.end());
        return found;
    };

    test::TempDir dir("icons");
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.path().string())});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QIcon own = applicationIcon();
    EXPECT_EQ(sizesOf(own), sizes);
    for (int size : sizes) {
        SCOPED_TRACE(size);
        const QImage picture = own.pixmap(QSize(size, size), 1.0).toImage();
        EXPECT_EQ(picture.width(), size);
        EXPECT_TRUE(test::isApplicationIcon(picture));
    }

    // An installation's theme: its pictures, a red square of 48 pixels here.
    const std::filesystem::path theme = dir / "hicolor";
    std::filesystem::create_directories(theme / "48x48" / "apps");
    test::writeTextFile(theme / "index.theme",
                        "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Threshold\n");
    QImage red(48, 48, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(QString::fromStdString((theme / "48x48" / "apps" / (desktopId() + ".png")).string())));
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.path().string())});
    const QIcon installed = applicationIcon();
    EXPECT_EQ(installed.pixmap(QSize(48, 48), 1.0).toImage().pixel(24, 24), QColor(Qt::red).rgba());

    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}

// Light and dark, each laid out without a text cut, outside its window or over another (the
// check of every screenshot); the blocked window with a reason of two lines and with the longest.
TEST_F(WindowsTest, Screenshots) {
    QtAppShell shell(options());
    shell.attach(services);
    const std::string reasons[] = {
        "This version stops processing new mail after the server change of 1 March. Please install the "
        "current version to keep your inbox clean.",
        std::string(test::kLongError) + " " + std::string(test::kLongError)};
    for (bool dark : {false, true}) {
        Appearance::instance().setDark(dark);
        const QString suffix = dark ? "-dark" : "-light";
        shell.openSettings(SettingsTab::activity);
        ASSERT_TRUE(shell.settingsWindow());
        test::setSettingsWindowNarrowest(*shell.settingsWindow());
        test::screenshot(*shell.settingsWindow(), "settings-window" + suffix);
        for (const std::string& reason : reasons) {
            shell.showBlockedVersionWindow(reason);
            ASSERT_TRUE(shell.blockedVersionWindow());
            test::screenshot(*shell.blockedVersionWindow(),
                             (&reason == &reasons[0] ? "blocked-window" : "blocked-window-longest") + suffix);
            shell.detach();
            shell.attach(services);
        }
    }
    Appearance::instance().setDark(false);
}

}  // namespace
}  // namespace vt
