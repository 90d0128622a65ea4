// The application itself, the built binary, started the way a desktop starts it: under Xvfb with a
// StatusNotifierWatcher of ours on a private session bus, where the icon a panel receives
// (IconPixmap) must stand out on dark and light panels alike; on weston's headless Wayland
// backend, with no X server at all; with no desktop session, where it says so in one line; and
// installed below a prefix, with the build out of its reach.
#include "accounts/AccountManager.h"
#include "accounts/EmailAccount.h"
#include "accounts/KeychainHelper.h"
#include "accounts/StoredCredentials.h"
#include "app/ApplicationInfo.h"
#include "app/DailyArchiveCounter.h"
#include "app/FakePortal.h"
#include "fixtures/DovecotServer.h"
#include "fixtures/GgufFile.h"
#include "fixtures/SessionBus.h"
#include "fixtures/SecretService.h"
#include "fixtures/TcpRelay.h"
#include "fixtures/UnlockPrompts.h"
#include "fixtures/Weston.h"
#include "fixtures/Xvfb.h"
#include "mail/MailServerSession.h"
#include "onboarding/OnboardingStateManager.h"
#include "platform/Defaults.h"
#include "records/ProcessingLogEntry.h"
#include "records/ProcessingLogManager.h"
#include "platform/LoginItem.h"
#include "shell/ApplicationIconCheck.h"
#include "shell/IconContrast.h"
#include "shell/InstalledCopy.h"
#include "shell/LaunchHarness.h"
#include "shell/MenubarIcon.h"
#include "shell/QtTestApp.h"
#include "shell/TrayHost.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QImage>
#include <QPoint>
#include <QRect>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The binary starts and quits slowly on a busy machine, the more so under the sanitizers.
constexpr auto kPatience = 60s;

// What the application reads of its environment, all of it below one folder of the test's, so
// that every start is a first start unless the test prepared otherwise.
class Home {
public:
    Home() {
        for (const char* sub : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(dir_ / sub);
        fs::permissions(dir_ / "runtime", fs::perms(0700));
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", (dir_ / "home").string()},          {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"XDG_DATA_HOME", (dir_ / "data").string()}, {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    }

    Defaults& suite() const {
        return Defaults::forFile(dir_ / "config" / "vellumtide" / (std::string(Defaults::kSuiteName) + ".json"));
    }

    // A user who has been through the setup: one account (disabled, so nothing connects), the
    // model file in place, the tray's count switched on, and `archived` messages archived just now.
    void prepareUsedInstallation(int archived) const {
        EmailAccount account;
        account.id = UUID::random();
        account.email = "someone@example.com";
        account.imapHost = "127.0.0.1";
        account.isEnabled = false;
        suite().set(std::string(AccountManager::kAccountsKey), nlohmann::json::array({account.toJSON()}));
        suite().setBool(std::string(OnboardingStateManager::kHasCompletedKey), true);
        DailyArchiveCounter(&suite()).saveState({0, Date::now(), true});
        const fs::path models = dir_ / "data" / "vellumtide" / "models";
        fs::create_directories(models);
        // Whole as a file, so it is taken for the model; the account is off, so nothing loads it.
        test::writeTextFile(models / "qwen2.5-3b-instruct-q4_k_m.gguf", test::wholeGgufBytes(64 << 10));

        test::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
        ProcessingLogManager log;
        for (int i = 0; i < archived; ++i)
            log.addEntry(ProcessingLogEntry::make(UUID::random(), Date::now(), std::nullopt, "shop@example.com", {},
                                                  "Offer " + std::to_string(i), "body", true, "promotion", false,
                                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    }

    const fs::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_{"app-home"};
};

// One start of the binary (or of `program`) with the home's environment and `session` (the display
// variables); the test's own Qt platform and session variables stay out of it.
test::Subprocess startApplication(const Home& home, const std::map<std::string, std::string>& session,
                                  const std::string& name, std::vector<std::pair<int, int>> descriptors = {},
                                  const std::vector<std::string>& program = {VT_APP_BINARY}) {
    test::Subprocess::Options options;
    options.descriptors = std::move(descriptors);
    options.env = home.environment();
    for (const auto& [key, value] : session) options.env[key] = value;
    for (const char* key : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                            "XDG_CURRENT_DESKTOP", "QT_IM_MODULE"})
        if (!options.env.count(key)) options.unsetEnv.push_back(key);
#ifdef __SANITIZE_ADDRESS__
    // Mesa's software renderer, unloaded as the binary exits, leaves allocations behind whose
    // stacks LeakSanitizer cannot name, so no suppression matches them; leaks of the application's
    // own code are the in-process tests' business.
    // Options the session brings (a preloaded shim's) are kept.
    const auto given = options.env.find("ASAN_OPTIONS");
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] =
        (given != options.env.end() ? given->second : std::string(asan ? asan : "")) + ":detect_leaks=0";
#endif
    options.stdoutFile = home.path() / (name + ".out");
    options.stderrFile = home.path() / (name + ".err");
    return test::Subprocess::start(program, options);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(DesktopSession, WithoutOneTheApplicationSaysSoInOneLineAndExitsWithOne) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> session;
        std::string line;
    };
    Home home;
    const std::string socket = (home.path() / "no-compositor").string();
    const std::vector<Row> rows = {
        {"nothing named", {},
         "[Vellumtide] Vellumtide needs a graphical desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"an X display nobody serves", {{"DISPLAY", ":65000"}},
         "[Vellumtide] Vellumtide needs a graphical desktop session: none could be opened at DISPLAY=:65000"},
        {"a Wayland socket nobody serves", {{"WAYLAND_DISPLAY", socket}},
         "[Vellumtide] Vellumtide needs a graphical desktop session: none could be opened at WAYLAND_DISPLAY=" + socket},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::Subprocess app = startApplication(home, row.session, "no-session");
        EXPECT_EQ(app.wait(kPatience), 1);
        EXPECT_EQ(lines(test::readTextFile(home.path() / "no-session.err")), std::vector<std::string>{row.line});
        EXPECT_EQ(test::readTextFile(home.path() / "no-session.out"), "");
    }
    // Nothing was left behind that keeps a later start from running.
    EXPECT_FALSE(fs::exists(home.path() / "runtime" / "vellumtide.socket"));
}

// The two options a user asks the program about answer on standard output, without a display.
TEST(DesktopSession, HelpAndVersionAnswerWithoutOne) {
    Home home;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"--help", applicationUsage()},
        {"--version", applicationVersionLine() + "\n"},
    };
    for (const auto& [option, answer] : rows) {
        SCOPED_TRACE(option);
        test::Subprocess app = startApplication(home, {}, "asked", {}, {VT_APP_BINARY, option});
        EXPECT_EQ(app.wait(kPatience), 0);
        EXPECT_EQ(test::readTextFile(home.path() / "asked.out"), answer);
        EXPECT_EQ(test::readTextFile(home.path() / "asked.err"), "");
    }
    EXPECT_NE(applicationUsage().find("--version"), std::string::npos);
    EXPECT_NE(applicationUsage().find("--help"), std::string::npos);
}

// The 22-pixel picture of the item's IconPixmap.
QImage pixmapOf22(test::TrayHost& host) {
    for (const QImage& picture : host.iconPixmaps())
        if (picture.width() == 22 && picture.height() == 22) return picture;
    return {};
}

MenubarIconState iconState(bool warning, std::int64_t count) {
    MenubarIconState state;
    state.showWarning = warning;
    state.showBadge = count > 0;
    state.badgeCount = count;
    return state;
}

class TrayPixmapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display = new test::Xvfb(test::Xvfb::start());
        test::qtApp();  // the test's own, offscreen: it draws the expected icons and reads the bus
    }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }

    // Starts the application under Xvfb and waits until the icon it exports is the one drawn for
    // `expected` (the light scheme: Xvfb has no desktop portal and a light palette). Returns that
    // 22-pixel picture after checking its envelope on every panel.
    QImage exportedIcon(const Home& home, const MenubarIconState& expected, const QString& picture) {
        test::TrayHost host;
        test::Subprocess app = startApplication(home, display->environment(), "app");
        EXPECT_FALSE(host.itemService(kPatience).isEmpty()) << test::readTextFile(home.path() / "app.err");
        const QImage wanted = drawMenubarIcon(expected, 22, false).convertToFormat(QImage::Format_ARGB32);
        QImage exported;
        EXPECT_TRUE(test::processEventsUntil([&] { return (exported = pixmapOf22(host)) == wanted; },
                                             kPatience))
            << "the exported icon never showed the state; last tooltip: " << host.toolTip().toStdString();
        for (const QColor& panel : test::panelColours()) {
            SCOPED_TRACE(panel.name().toStdString());
            EXPECT_GE(test::legiblePixels(exported, panel, markerRect(expected)), test::kMinLegiblePixels);
        }
        test::onPanels({exported}, 4).save(QString::fromStdString((test::screenshotDir() / picture.toStdString()).string()));
        EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << test::readTextFile(home.path() / "app.err");
        return exported;
    }

    static test::Xvfb* display;
};
test::Xvfb* TrayPixmapTest::display = nullptr;

TEST_F(TrayPixmapTest, AtTheFirstStartTheIconWithItsWarningDotStandsOutOnEveryPanel) {
    Home home;
    exportedIcon(home, iconState(true, 0), "tray-pixmap-first-start.png");
}

TEST_F(TrayPixmapTest, WithACountBadgeTheIconStandsOutOnEveryPanel) {
    Home home;
    home.prepareUsedInstallation(3);
    exportedIcon(home, iconState(false, 3), "tray-pixmap-count-badge.png");
}

TEST(DesktopSession, OnWaylandAloneTheWindowsOpenAndTheTrayItemRegisters) {
    test::qtApp();  // the test's own, offscreen, before the tray host's reader
    test::Weston weston = test::Weston::start();
    test::TrayHost host;
    Home home;
    std::map<std::string, std::string> session = weston.environment();
    // Weston's headless output has no seat, and Qt 6.4's Wayland text input then reads a keyboard
    // that is not there as soon as a text field is made; no input method, no text input.
    session["QT_IM_MODULE"] = "none";
    test::Subprocess app = startApplication(home, session, "app");
    EXPECT_FALSE(host.itemService(kPatience).isEmpty()) << test::readTextFile(home.path() / "app.err");
    // The first start opens the wizard's window, titled as the application.
    ASSERT_TRUE(test::eventually([&] { return weston.log().find(R"(.set_title("Vellumtide"))") != std::string::npos; },
                                 kPatience))
        << test::readTextFile(home.path() / "app.err");

    // A second start asks the running one for its settings window, and ends.
    test::Subprocess second = startApplication(home, session, "second");
    EXPECT_EQ(second.wait(kPatience), 0) << test::readTextFile(home.path() / "second.err");
    ASSERT_TRUE(test::eventually([&] { return weston.log().find(R"(.set_title("General"))") != std::string::npos; },
                                 kPatience))
        << test::readTextFile(home.path() / "app.err");
    EXPECT_TRUE(app.running());
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(4000));  // the wizard's reveal
    weston.screenshot(test::screenshotDir() / "wayland-settings-window.png");
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << test::readTextFile(home.path() / "app.err");
}

// The options of a command run against `display` (xdotool, xprop).
test::Subprocess::Options onDisplay(const test::Xvfb& display) {
    test::Subprocess::Options options;
    for (const auto& [key, value] : display.environment()) options.env[key] = value;
    return options;
}

// The top-level window titled `title` on `display`, as xdotool finds it: its frame on the screen.
std::optional<QRect> windowNamed(const test::Xvfb& display, const std::string& title) {
    const test::CommandResult found = test::runCommand(
        {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$", "getwindowgeometry"}, onDisplay(display));
    int x = 0, y = 0, width = 0, height = 0;
    const auto position = found.output.find("Position: ");
    const auto geometry = found.output.find("Geometry: ");
    if (found.exitCode != 0 || position == std::string::npos || geometry == std::string::npos ||
        std::sscanf(found.output.c_str() + position, "Position: %d,%d", &x, &y) != 2 ||
        std::sscanf(found.output.c_str() + geometry, "Geometry: %dx%d", &width, &height) != 2)
        return std::nullopt;
    return QRect(x, y, width, height);
}

// The switches of a settings tab as they are drawn at the right edge of `window`, from the top:
// the middle of each switch's track in screen coordinates, read off a screenshot (saved as
// `picture`). Each row keeps its switch 20 from the window's edge; the one-pixel dividers between
// the rows and the footer's buttons below the rows are no switches.
std::vector<QPoint> switchesAtTheRightEdge(const test::Xvfb& display, const QRect& window, const std::string& picture) {
    const fs::path png = test::screenshotDir() / picture;
    display.screenshot(png);
    const QImage shot = QImage(QString::fromStdString(png.string())).convertToFormat(QImage::Format_RGB32);
    auto differs = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 30;
    };
    std::vector<QPoint> switches;
    const int band = window.right() - 20;  // a switch's track ends here and is 36 wide
    int runStart = -1;
    // Below the toolbar, above the footer.
    for (int y = window.top() + 70; y <= window.bottom() - 60 && y < shot.height(); ++y) {
        const QRgb background = shot.pixel(window.right() - 4, y);
        bool marked = false;
        for (int x = band - 34; x <= band - 2 && !marked; ++x) marked = differs(shot.pixel(x, y), background);
        if (marked && runStart < 0) runStart = y;
        if (!marked && runStart >= 0) {
            if (y - runStart >= 12) switches.emplace_back(band - 18, (runStart + y - 1) / 2);
            runStart = -1;
        }
    }
    return switches;
}

// The five switches of the General tab once the settings window shows them (within kPatience),
// read off a screenshot saved as `picture`; what was last found when they do not show.
std::vector<QPoint> generalTabSwitches(const test::Xvfb& display, const std::string& picture) {
    std::vector<QPoint> switches;
    test::eventually(
        [&] {
            const std::optional<QRect> window = windowNamed(display, "General");
            return window && (switches = switchesAtTheRightEdge(display, *window, picture)).size() == 5;
        },
        kPatience);
    return switches;
}

// Clicks on `display` at `point` as a person clicks: xdotool's exit code.
int clickAt(const test::Xvfb& display, const QPoint& point) {
    return test::runCommand(
               {"xdotool", "mousemove", std::to_string(point.x()), std::to_string(point.y()), "click", "1"},
               onDisplay(display))
        .exitCode;
}

// The pictures the visible top-level window titled `title` on `display` hands its desktop as its
// icon (_NET_WM_ICON, read with xprop), by their width; none when it has no icon.
std::map<int, QImage> windowIcons(const test::Xvfb& display, const std::string& title) {
    const test::CommandResult read = test::runCommand(
        {"sh", "-c",
         "xprop -len 4000000 -notype -f _NET_WM_ICON 32c ' = $0+' -id \"$(xdotool search --onlyvisible --name \"$1\" | head -1)\" "
         "_NET_WM_ICON",
         "sh", "^" + title + "$"},
        onDisplay(display));
    std::map<int, QImage> icons;
    const auto equals = read.output.find(" = ");
    if (read.exitCode != 0 || equals == std::string::npos) return icons;
    std::vector<std::uint32_t> values;
    for (const char* at = read.output.c_str() + equals + 3; *at;) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(at, &end, 10);
        if (end == at) break;
        values.push_back(static_cast<std::uint32_t>(value));
        at = end;
        while (*at == ',' || *at == ' ') ++at;
    }
    // Each picture: its width, its height, then its pixels, ARGB a number each, row by row.
    for (std::size_t i = 0; i + 2 <= values.size();) {
        const int width = static_cast<int>(values[i]), height = static_cast<int>(values[i + 1]);
        i += 2;
        if (width <= 0 || height <= 0 || values.size() - i < static_cast<std::size_t>(width) * height) break;
        QImage picture(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) picture.setPixel(x, y, values[i++]);
        icons[width] = picture;
    }
    return icons;
}

// How the process `pid` is called where process names show (ps, top, pgrep), and the arguments
// it runs with.
std::string processName(pid_t pid) {
    std::string name = test::readTextFile("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}
std::vector<std::string> processArguments(pid_t pid) {
    const std::string all = test::readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < all.size();) {
        const auto end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return arguments;
}

// A first start on a screen of 1024 x 600: the process is called vellumtide, with the arguments it
// was started with (it starts itself again, before main, for the OpenMP runtime's waits); the
// wizard's window lies inside the screen, as high as the screen, and its content scrolls to its
// last button; the window carries the application's icon, the envelope on its blue tile. Light,
// and dark as the desktop's portal asks (the screenshots are looked at).
TEST(DesktopSession, AFirstStartOnASmallScreenIsCalledByItsNameAndShowsTheWholeWizardWithItsIcon) {
    test::Xvfb::Options small;
    small.width = 1024;
    small.height = 600;
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const std::string suffix = dark ? "-dark" : "-light";
        test::Xvfb display = test::Xvfb::start(small);
        test::qtApp();
        test::TrayHost host;
        QDBusConnection portalBus =
            QDBusConnection::connectToBus(QString::fromStdString(test::privateSessionBusAddress()), "portal");
        std::optional<test::FakePortal> portal;
        if (dark) portal.emplace(portalBus, 1);
        Home home;
        const std::vector<std::string> argv = {VT_APP_BINARY, "an argument", "another"};
        test::Subprocess app = startApplication(home, display.environment(), "app", {}, argv);
        std::optional<QRect> window;
        ASSERT_TRUE(test::eventually([&] { return (window = windowNamed(display, "Vellumtide")).has_value(); }, kPatience))
            << test::readTextFile(home.path() / "app.err");

        EXPECT_EQ(processName(app.pid()), "vellumtide");
        EXPECT_EQ(processArguments(app.pid()), argv);

        EXPECT_TRUE(QRect(0, 0, small.width, small.height).contains(*window)) << window->x() << "," << window->y() << " "
                                                                             << window->width() << "x" << window->height();
        EXPECT_EQ(window->width(), 520);
        EXPECT_EQ(window->height(), small.height);

        // Read again while it fails: a window that comes and goes during the search of the window
        // tree (the toolkit's own) fails that search with BadWindow.
        std::map<int, QImage> icons;
        test::eventually([&] { return (icons = windowIcons(display, "Vellumtide")).size() >= 4; }, kPatience);
        for (int size : {16, 32, 48, 256}) {
            SCOPED_TRACE(size);
            ASSERT_TRUE(icons.count(size));
            EXPECT_TRUE(test::isApplicationIcon(icons.at(size)));
        }

        // Its texts come in one after another, then the wheel scrolls to the bottom of the view.
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(2500));
        const fs::path top = test::screenshotDir() / ("wizard-small-screen" + suffix + ".png");
        display.screenshot(top);
        const QPoint middle = window->center();
        ASSERT_EQ(test::runCommand({"xdotool", "mousemove", std::to_string(middle.x()), std::to_string(middle.y()), "click",
                                    "--repeat", "12", "--delay", "20", "5"},
                                   onDisplay(display))
                      .exitCode,
                  0);
        test::processEventsUntil([] { return false; }, std::chrono::milliseconds(800));
        const fs::path bottom = test::screenshotDir() / ("wizard-small-screen-scrolled" + suffix + ".png");
        display.screenshot(bottom);
        const QImage before = QImage(QString::fromStdString(top.string())).copy(*window);
        const QImage after = QImage(QString::fromStdString(bottom.string())).copy(*window);
        EXPECT_NE(before, after) << "the wheel did not scroll the wizard";
        EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << test::readTextFile(home.path() / "app.err");
        portal.reset();
        QDBusConnection::disconnectFromBus("portal");
    }
}

// What the application stored of the tray's count, read from its settings file.
std::optional<bool> storedCountSwitch(const fs::path& suiteFile) {
    try {
        const nlohmann::json stored = nlohmann::json::parse(test::readTextFile(suiteFile));
        const auto counter = stored.find(std::string(DailyArchiveCounter::kStorageKey));
        if (counter == stored.end() || !counter->contains("isEnabled")) return std::nullopt;
        return (*counter)["isEnabled"].get<bool>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Stores the account of the Dovecot user `user` reached at `port` after the accounts stored (its
// start begun after theirs), or before them (`first`), its password in the Secret Service; its
// mail is new from the first message on.
void addAccount(const Home& home, const std::string& user, const std::string& password, std::uint16_t port,
                bool first = false) {
    EmailAccount account;
    account.id = UUID::random();
    account.provider = EmailProvider::imap;
    account.email = user + "@example.test";
    account.imapHost = "127.0.0.1";
    account.imapPort = port;
    account.lastProcessedUID = 1;  // what arrives from the first message on is new
    nlohmann::json accounts = home.suite().value(AccountManager::kAccountsKey).value_or(nlohmann::json::array());
    accounts.insert(first ? accounts.begin() : accounts.end(), nlohmann::json(account.toJSON()));
    home.suite().set(std::string(AccountManager::kAccountsKey), accounts);
    KeychainHelper().save(StoredCredentials(IMAPCredentials::password(user, password)).encode(),
                          AccountManager::kKeychainService, account.id.string());
}

// A user who has been through the setup with one account, alice of `server` reached at `port`
// (the server's own, or a relay's in front of it), whose mail is new from the first message on:
// the password in the Secret Service, the archiving model in place. The variables of a start on
// `display` that trusts the server.
std::map<std::string, std::string> prepareMonitoredAccount(const Home& home, const test::DovecotServer& server,
                                                           const test::Xvfb& display, std::uint16_t port) {
    addAccount(home, "alice", "alicepw", port);
    home.suite().setBool(std::string(OnboardingStateManager::kHasCompletedKey), true);
    const fs::path models = home.path() / "data" / "vellumtide" / "models";
    fs::create_directories(models);
    fs::copy_file(test::LaunchHarness::archivingModel(), models / "qwen2.5-3b-instruct-q4_k_m.gguf");
    std::map<std::string, std::string> session = display.environment();
    session["SSL_CERT_FILE"] = server.caCert().string();
    return session;
}

// What a start named `name` wrote to its standard error (the log).
std::string errorsOf(const Home& home, const std::string& name) {
    return test::readTextFile(home.path() / (name + ".err"));
}

bool isArchived(const test::DovecotServer& server, std::string_view subject) {
    for (const auto& message : server.messages("alice", "Archive"))
        if (message.contains(subject)) return true;
    return false;
}

// The start `name` has begun monitoring alice's account.
::testing::AssertionResult startsMonitoring(const Home& home, const std::string& name) {
    if (test::eventually(
            [&] { return errorsOf(home, name).find("Started monitoring account: alice@example.test") != std::string::npos; },
            kPatience))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << errorsOf(home, name);
}

// Within kPatience, `server` holds one session of alice in IDLE, the watch's, and one not, the
// commands'; a failure carries what the application logged.
::testing::AssertionResult holdsBothOfAlicesConnections(test::DovecotServer& server, const Home& home) {
    if (test::eventually([&] { return server.sessionCount("alice", true) == 1 && server.sessionCount("alice", false) == 1; },
                         kPatience))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << errorsOf(home, "app");
}

// What the tests of alice's connections start from: a desktop (Xvfb, a tray host, a Secret
// Service), alice's Dovecot with its sessions' states in their process titles (and `extraConfig`
// besides), and a home whose one account is alice's at the server's own port.
struct AlicesDesktop {
    explicit AlicesDesktop(const std::vector<std::string>& extraConfig = {})
        : server(titledSessions(extraConfig)), session(prepareMonitoredAccount(home, server, display, server.port())) {}
    static test::DovecotServer::Options titledSessions(const std::vector<std::string>& extraConfig) {
        test::DovecotServer::Options options;
        options.extraConfig = {"verbose_proctitle = yes"};
        options.extraConfig.insert(options.extraConfig.end(), extraConfig.begin(), extraConfig.end());
        return options;
    }

    test::Xvfb display = test::Xvfb::start();
    QApplication& qt = test::qtApp();  // the test's own, offscreen, before the tray host's reader
    test::TrayHost host;
    test::SecretService secrets;
    test::DovecotServer server;
    Home home;
    std::map<std::string, std::string> session;  // the variables of a start that trusts the server
};

// A home whose file system locks as an NFS client does (an exclusive flock needs a descriptor open
// for writing): the application archives a new message and logs it, a switch flipped in its
// settings window is stored, and what it stored is still there when it starts again: it goes on
// after the archived message and shows the count the switch turned on.
TEST(DesktopSession, OnAHomeThatLocksAsNFSDoesMailIsArchivedAndLoggedAndKeptAcrossARestart) {
    test::Xvfb display = test::Xvfb::start();
    test::qtApp();
    test::SecretService secrets;
    test::DovecotServer server(test::DovecotServer::Options{});
    Home home;
    std::map<std::string, std::string> session = prepareMonitoredAccount(home, server, display, server.port());
    for (const auto& [key, value] :
         test::nfsFlockEnvironment({home.path() / "home", home.path() / "config", home.path() / "data"}))
        session[key] = value;
    const fs::path log = home.path() / "data" / "vellumtide" / std::string(ProcessingLogManager::kFileName);
    const fs::path suiteFile = home.path() / "config" / "vellumtide" / (std::string(Defaults::kSuiteName) + ".json");
    auto errors = [&](const std::string& name) { return errorsOf(home, name); };
    {
        test::TrayHost tray;
        test::Subprocess app = startApplication(home, session, "app");
        ASSERT_TRUE(startsMonitoring(home, "app"));
        server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly offers"));
        EXPECT_TRUE(test::eventually([&] { return isArchived(server, "Weekly offers"); }, kPatience)) << errors("app");
        EXPECT_TRUE(test::eventually(
            [&] { return fs::exists(log) && test::readTextFile(log).find("Weekly offers") != std::string::npos; }, kPatience))
            << errors("app");

        // A second start opens the settings window on the General tab. Once its five switches are
        // drawn, the third, "Show count of archived emails in tray", is clicked as a person
        // clicks it.
        test::Subprocess second = startApplication(home, session, "second");
        EXPECT_EQ(second.wait(kPatience), 0) << errors("second");
        const std::vector<QPoint> switches = generalTabSwitches(display, "nfs-general-tab.png");
        ASSERT_EQ(switches.size(), 5u) << errors("app");
        EXPECT_NE(storedCountSwitch(suiteFile), std::optional<bool>(true));
        ASSERT_EQ(clickAt(display, switches[2]), 0);
        EXPECT_TRUE(test::eventually([&] { return storedCountSwitch(suiteFile) == std::optional<bool>(true); }, kPatience))
            << errors("app");
        EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errors("app");
    }
    EXPECT_EQ(errors("app").find("Could not"), std::string::npos) << errors("app");
    EXPECT_EQ(errors("app").find("ERROR"), std::string::npos) << errors("app");
    // What it stored came through: the account's progress, and the log the next start reads.
    const std::optional<nlohmann::json> stored = home.suite().value(AccountManager::kAccountsKey);
    ASSERT_TRUE(stored && stored->is_array() && stored->size() == 1);
    EXPECT_TRUE((*stored)[0].contains("lastProcessedUID")) << stored->dump();
    {
        // The next start goes on after the archived message: it fetches nothing again; and its
        // tray item shows the day's one archived message, as the switch asked.
        test::TrayHost trayAgain;
        test::Subprocess again = startApplication(home, session, "again");
        EXPECT_TRUE(test::eventually(
            [&] { return errors("again").find("Monitoring started, uidNext=2, lastUID=2") != std::string::npos; }, kPatience))
            << errors("again");
        EXPECT_FALSE(trayAgain.itemService(kPatience).isEmpty()) << errors("again");
        const QImage counted = drawMenubarIcon(iconState(false, 1), 22, false).convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(test::processEventsUntil([&] { return pixmapOf22(trayAgain) == counted; }, kPatience))
            << "the tray never showed the count; its tooltip: " << trayAgain.toolTip().toStdString();
        EXPECT_EQ(again.stop(SIGTERM, kPatience), 0) << errors("again");
    }
    EXPECT_EQ(storedCountSwitch(suiteFile), std::optional<bool>(true));
    EXPECT_EQ(errors("again").find("ERROR"), std::string::npos) << errors("again");
    test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    const std::vector<ProcessingLogEntry> entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subject, "Weekly offers");
    EXPECT_TRUE(entries[0].decision);
}

// The server ends the process of the command connection while the one of the IDLE watch stays
// up (the watch would go on reporting new mail that could no longer be fetched): a message
// delivered 2 s later is archived within a minute.
TEST(DesktopSession, AfterTheServerClosesTheCommandConnectionUnderALiveIdleNewMailIsArchivedWithinAMinute) {
    AlicesDesktop desktop;
    test::DovecotServer& server = desktop.server;
    const Home& home = desktop.home;
    test::Subprocess app = startApplication(home, desktop.session, "app");
    ASSERT_TRUE(startsMonitoring(home, "app"));
    ASSERT_TRUE(holdsBothOfAlicesConnections(server, home));

    ASSERT_EQ(server.killSessions("alice", false), 1u);
    std::this_thread::sleep_for(2s);  // the scenario's pause, not a wait for a state
    server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals after the cut"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(server, "Deals after the cut"); }, 60s)) << errorsOf(home, "app");
    EXPECT_NE(errorsOf(home, "app").find("Reconnected successfully"), std::string::npos) << errorsOf(home, "app");
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errorsOf(home, "app");
}

// A server laid out as hosting providers run it (Courier's layout too): every folder below the
// inbox ("INBOX." with "."), no special-use flags. alice's archive folder, INBOX.Archive, is found
// by its name below the prefix; carol has none, so the first archive move makes INBOX.Archive,
// subscribed, and archives there. New mail of both is archived within seconds.
TEST(DesktopSession, OnAServerWithEveryFolderBelowTheInboxMailIsArchivedIntoTheInboxsArchiveFolderMadeWhereMissing) {
    test::Xvfb display = test::Xvfb::start();
    test::qtApp();
    test::TrayHost host;
    test::SecretService secrets;
    test::DovecotServer::Options layout;
    layout.inboxPrefixed = true;
    test::DovecotServer server(layout);
    Home home;
    std::map<std::string, std::string> session = prepareMonitoredAccount(home, server, display, server.port());
    addAccount(home, "carol", "carolpw", server.port());
    test::Subprocess app = startApplication(home, session, "app");
    ASSERT_TRUE(startsMonitoring(home, "app"));
    ASSERT_TRUE(test::eventually(
        [&] { return errorsOf(home, "app").find("Started monitoring account: carol@example.test") != std::string::npos; },
        kPatience))
        << errorsOf(home, "app");

    const auto delivered = std::chrono::steady_clock::now();
    server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Weekly offers for alice"));
    server.deliver("carol", "INBOX", test::DovecotServer::makeMessage("Weekly offers for carol"));
    // In the archive folder, and gone from the inbox (the move's expunge may come a moment later).
    auto archivedInto = [&](const std::string& user, std::string_view subject) {
        auto holds = [&](const std::string& mailbox) {
            for (const auto& message : server.messages(user, mailbox))
                if (message.contains(subject)) return true;
            return false;
        };
        return holds("INBOX.Archive") && !holds("INBOX");
    };
    EXPECT_TRUE(test::eventually([&] { return archivedInto("alice", "Weekly offers for alice"); }, kPatience))
        << errorsOf(home, "app");
    EXPECT_TRUE(test::eventually([&] { return archivedInto("carol", "Weekly offers for carol"); }, kPatience))
        << errorsOf(home, "app");
    std::cout << "archived both "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - delivered).count()
              << " ms after delivery\n";
    const std::string log = errorsOf(home, "app");
    EXPECT_NE(log.find("[Vellumtide IMAP] Archive folder: INBOX.Archive"), std::string::npos) << log;
    EXPECT_NE(log.find("[Vellumtide IMAP] Created the archive folder INBOX.Archive"), std::string::npos) << log;
    EXPECT_EQ(log.find("No archive mailbox found"), std::string::npos) << log;
    const std::vector<std::string> subscribed = server.subscriptions("carol");
    EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), "INBOX.Archive"), subscribed.end());
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errorsOf(home, "app");

    test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    const std::vector<ProcessingLogEntry> entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 2u);
    for (const ProcessingLogEntry& entry : entries) {
        EXPECT_TRUE(entry.decision) << entry.subject;
        EXPECT_FALSE(entry.errorOccurred) << entry.subject << ": " << entry.errorMessage.value_or("");
    }
}

// The tray menu's entries, one label a line.
std::string trayMenu(test::TrayHost& host) {
    std::string out;
    for (const auto& item : host.menu()) out += item.label.toStdString() + "\n";
    return out;
}

// Other clients of alice (a phone, a tablet) take every connection the server allows one user
// from one address while the application's watch reconnects (its server process ended): the
// server turns the application's logins away, and it asks for no new sign-in but keeps trying;
// once the others have left, a new message is archived within 3 minutes.
TEST(DesktopSession, AServerFullOfOtherClientsSignsNobodyOutAndMailIsArchivedOnceTheyLeave) {
    constexpr int kLimit = 4;
    AlicesDesktop desktop({"mail_max_userip_connections = " + std::to_string(kLimit)});
    test::DovecotServer& server = desktop.server;
    test::TrayHost& host = desktop.host;
    const Home& home = desktop.home;
    test::Subprocess app = startApplication(home, desktop.session, "app");
    ASSERT_TRUE(startsMonitoring(home, "app"));
    ASSERT_TRUE(holdsBothOfAlicesConnections(server, home));

    // The other clients: as many sessions as the limit leaves, then the one the watch held.
    test::ScopedEnv trust("SSL_CERT_FILE", server.caCert().string());
    std::vector<std::unique_ptr<MailServerSession>> others;
    auto otherLogsIn = [&] {
        auto other = std::make_unique<MailServerSession>("127.0.0.1", server.port());
        try {
            other->connect();
            other->login("alice", "alicepw");
        } catch (const MailServerError&) {
            return false;
        }
        others.push_back(std::move(other));
        return true;
    };
    for (int i = 0; i < kLimit - 2; ++i) ASSERT_TRUE(otherLogsIn());
    ASSERT_EQ(server.killSessions("alice", true), 1u);
    ASSERT_TRUE(test::eventually(otherLogsIn, kPatience));
    ASSERT_FALSE(otherLogsIn()) << "the server takes no more of alice's connections";

    // The application's login is turned away for now, and it backs off to try again.
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string log = errorsOf(home, "app");
            const auto refused = log.find("[LIMIT] Maximum number of connections");
            return refused != std::string::npos && log.find("Reconnecting in", refused) != std::string::npos;
        },
        kPatience))
        << errorsOf(home, "app");
    EXPECT_EQ(trayMenu(host).find("Sign-In Required"), std::string::npos) << trayMenu(host);
    others.clear();
    server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals once the others left"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(server, "Deals once the others left"); }, 180s)) << errorsOf(home, "app");
    EXPECT_EQ(errorsOf(home, "app").find("Auth error"), std::string::npos) << errorsOf(home, "app");
    EXPECT_EQ(trayMenu(host).find("Sign-In Required"), std::string::npos) << trayMenu(host);
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errorsOf(home, "app");
}

// A desktop that logs in by itself leaves the keyring locked: the application asks once to unlock
// it (the dialog is dismissed here, where no prompter can show), says why the account waits, and
// once the keyring is unlocked from outside (as the user would, in another application) it starts
// the account without waiting out its retry's pause: the message that came meanwhile is archived
// and logged, once.
TEST(DesktopSession, AKeyringLockedAtTheStartIsAskedToUnlockOnceAndItsMailIsArchivedOnceItOpens) {
    test::Xvfb display = test::Xvfb::start();
    test::qtApp();
    test::TrayHost host;
    test::SecretService secrets;
    test::DovecotServer server(test::DovecotServer::Options{});
    Home home;
    const std::map<std::string, std::string> session = prepareMonitoredAccount(home, server, display, server.port());
    secrets.lock();
    test::UnlockPrompts prompts;
    test::Subprocess app = startApplication(home, session, "app");
    auto errors = [&] { return errorsOf(home, "app"); };
    ASSERT_TRUE(test::eventually(
        [&] {
            return errors().find("[Vellumtide] Retry after network restore also failed for alice@example.test: "
                                 "The keyring is locked") != std::string::npos;
        },
        kPatience))
        << errors();
    EXPECT_NE(errors().find("[Vellumtide] Failed to start monitoring alice@example.test: The keyring is locked"),
              std::string::npos)
        << errors();
    server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Offers while locked"));

    secrets.unlock();
    EXPECT_TRUE(test::eventually([&] { return isArchived(server, "Offers while locked"); }, kPatience)) << errors();
    const fs::path log = home.path() / "data" / "vellumtide" / std::string(ProcessingLogManager::kFileName);
    EXPECT_TRUE(test::eventually(
        [&] { return fs::exists(log) && test::readTextFile(log).find("Offers while locked") != std::string::npos; },
        kPatience))
        << errors();
    EXPECT_NE(errors().find("[Vellumtide] The keyring is unlocked — starting 1 account(s) that waited for it"),
              std::string::npos)
        << errors();
    EXPECT_EQ(prompts.count(), 1u);
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errors();
    test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
    const std::vector<ProcessingLogEntry> entries = ProcessingLogManager().getAllEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].decision);
    EXPECT_FALSE(entries[0].errorOccurred);
}

// The command connection stops answering: a relay passes none of its packets any more and closes
// nothing (no FIN, no RST), as a NAT that forgot it, while the watch's connection goes on. The
// keep-alive finds it out within the watch's renewal interval (285 s) of the last command, so
// this takes about six minutes: it is run by hand (--gtest_also_run_disabled_tests).
TEST(DesktopSession, DISABLED_AfterTheCommandConnectionGoesSilentNewMailIsArchivedWithinSixMinutes) {
    test::Xvfb display = test::Xvfb::start();
    test::qtApp();
    test::TrayHost host;
    test::SecretService secrets;
    test::DovecotServer server(test::DovecotServer::Options{});
    test::TcpRelay relay(server.port());
    Home home;
    const std::map<std::string, std::string> session = prepareMonitoredAccount(home, server, display, relay.port());
    test::Subprocess app = startApplication(home, session, "app");
    ASSERT_TRUE(startsMonitoring(home, "app"));
    ASSERT_TRUE(relay.waitForConnections(2, kPatience));  // the commands', then the watch's
    auto seconds = [](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };

    // Mail delivered as the connection goes silent: its notice comes on the watch, and the
    // command that follows it meets the silence.
    relay.freeze(0);
    const auto frozen = std::chrono::steady_clock::now();
    server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals during the silence"));
    EXPECT_TRUE(test::eventually([&] { return isArchived(server, "Deals during the silence"); }, 360s))
        << errorsOf(home, "app");
    std::cout << "delivered as the command connection went silent: archived after " << seconds(frozen) << " s\n";

    // The new command connection goes silent with nothing asked of it: the keep-alive alone finds
    // it out; mail delivered just before that is archived as soon as the connection is back.
    ASSERT_TRUE(relay.waitForConnections(4, kPatience));
    const std::size_t before = relay.connectionCount();
    std::cout << "connections through the relay: " << before << "\n";
    relay.freeze(before - 2);
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.waitForConnections(before + 1, 400s)) << errorsOf(home, "app");
    std::cout << "a silent command connection with nothing asked of it was found out after " << seconds(silent) << " s\n";
    server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals after the silence"));
    const auto delivered = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventually([&] { return isArchived(server, "Deals after the silence"); }, 60s)) << errorsOf(home, "app");
    std::cout << "then delivered: archived after " << seconds(delivered) << " s, " << seconds(silent)
              << " s after the silence began\n";
    EXPECT_LT(seconds(silent), 360.0);
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errorsOf(home, "app");
}

// Bob's server takes connections and answers nothing (a host behind a firewall that drops its
// packets: a relay that passes nothing either way and closes nothing), while alice's answers
// beside it. Alice's account is monitored without waiting for bob's, also when bob's comes first
// in the list, and her mail is archived while bob's start still waits for his server. SIGTERM
// ends the application at once, with status 0: the stop waits for none of the silent server's
// time-outs, neither while bob's start connects nor once a monitored connection went silent.
TEST(DesktopSession, ASilentServerHoldsUpNoQuitAndNoOtherAccount) {
    struct Row {
        const char* name;
        bool silentFromTheStart;
        bool silentListedFirst;
    };
    for (const Row& row : {Row{"silent from the start", true, false}, Row{"silent from the start, listed first", true, true},
                           Row{"silent once monitored", false, false}}) {
        SCOPED_TRACE(row.name);
        AlicesDesktop desktop;
        const Home& home = desktop.home;
        test::TcpRelay relay(desktop.server.port());
        addAccount(home, "bob", "bobpw", relay.port(), row.silentListedFirst);
        if (row.silentFromTheStart) relay.freezeAll();
        test::Subprocess app = startApplication(home, desktop.session, "app");
        ASSERT_TRUE(startsMonitoring(home, "app"));
        if (row.silentFromTheStart) {
            ASSERT_TRUE(relay.waitForConnections(1, kPatience)) << errorsOf(home, "app");
            // Bob's first attempt waits for its connect time-out; alice's account did not.
            EXPECT_EQ(errorsOf(home, "app").find("monitoring bob@example.test"), std::string::npos) << errorsOf(home, "app");
            desktop.server.deliver("alice", "INBOX", test::DovecotServer::makeMessage("Deals beside a silent server"));
            EXPECT_TRUE(test::eventually([&] { return isArchived(desktop.server, "Deals beside a silent server"); }, kPatience))
                << errorsOf(home, "app");
        } else {
            // Both watch their inboxes (bob's commands and watch through the relay), then nothing
            // passes any more.
            auto watching = [&] {
                const std::vector<std::string> logged = lines(errorsOf(home, "app"));
                return std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
                    return line.find("Monitoring started") != std::string::npos;
                });
            };
            ASSERT_TRUE(test::eventually([&] { return watching() == 2; }, kPatience)) << errorsOf(home, "app");
            ASSERT_TRUE(holdsBothOfAlicesConnections(desktop.server, home));
            ASSERT_EQ(relay.connectionCount(), 2u);
            relay.freezeAll();
        }
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errorsOf(home, "app");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        std::cout << row.name << ": ended " << seconds << " s after SIGTERM\n";
        // The target is 2 s; the bound leaves a loaded machine (and the sanitizers) room, far below
        // the silent server's time-outs.
        EXPECT_LT(seconds, 5.0) << errorsOf(home, "app");
    }
}

// A compositor that starts a client hands it a connection in WAYLAND_SOCKET (a descriptor
// number) instead of naming its socket: that too is a desktop session.
TEST(DesktopSession, AWaylandConnectionHandedOverAloneIsADesktopSession) {
    test::qtApp();
    test::Weston weston = test::Weston::start();
    test::TrayHost host;
    Home home;
    const std::string socketPath = weston.environment().at("WAYLAND_DISPLAY");
    const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(connection, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    constexpr int kInChild = 3;
    test::Subprocess app =
        startApplication(home, {{"WAYLAND_SOCKET", std::to_string(kInChild)}, {"QT_IM_MODULE", "none"}}, "app",
                         {{connection, kInChild}});
    ::close(connection);
    EXPECT_FALSE(host.itemService(kPatience).isEmpty()) << test::readTextFile(home.path() / "app.err");
    EXPECT_TRUE(test::eventually([&] { return weston.log().find(R"(.set_title("Vellumtide"))") != std::string::npos; },
                                 kPatience))
        << test::readTextFile(home.path() / "app.err");
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << test::readTextFile(home.path() / "app.err");
}

// Installed below a prefix and started with the build folder, the sources and the llama.cpp cache
// out of its reach, the program runs and quits. "Launch at login" names it where it is installed:
// an entry left by a build folder that is gone reads as off, and switching it on writes the entry
// anew, also after an upgrade has replaced the running program's file.
TEST(DesktopSession, InstalledTheProgramRunsWithoutTheBuildAndLaunchesAtLoginFromWhereItIsInstalled) {
    test::Xvfb display = test::Xvfb::start();
    test::qtApp();
    test::TrayHost host;
    const test::InstalledCopy copy;
    const std::vector<std::string> installed = test::InstalledCopy::withoutBuild({copy.program().string()});
    Home home;
    home.prepareUsedInstallation(0);
    const fs::path autostart = home.path() / "config" / "autostart" / std::string(LoginItem::kFileName);
    fs::create_directories(autostart.parent_path());
    test::writeTextFile(autostart, "[Desktop Entry]\nType=Application\nName=Vellumtide\n"
                                   "Exec=\"/gone/vellumtide/build/release/src/shell/vellumtide\"\n");
    auto errors = [&](const std::string& name) { return errorsOf(home, name); };

    test::Subprocess app = startApplication(home, display.environment(), "app", {}, installed);
    EXPECT_FALSE(host.itemService(kPatience).isEmpty()) << errors("app");
    // An upgrade installs over the running program: the file it runs is removed and another put
    // in its place, as `cmake --install` and package managers do.
    const fs::path upgrade = copy.prefix() / "bin" / "vellumtide.upgrade";
    fs::copy_file(copy.program(), upgrade);
    fs::rename(upgrade, copy.program());

    // A second start opens the General tab; its first switch is "Launch Vellumtide at login".
    test::Subprocess second = startApplication(home, display.environment(), "second", {}, installed);
    EXPECT_EQ(second.wait(kPatience), 0) << errors("second");
    const std::vector<QPoint> switches = generalTabSwitches(display, "installed-general-tab.png");
    ASSERT_EQ(switches.size(), 5u) << errors("app");
    // The class its windows carry is the one the desktop entry names (StartupWMClass), by which
    // an X11 panel finds the entry and its icon for them.
    // (Read again while the search of the window tree meets a window that has just gone.)
    std::string windowClass;
    test::eventually(
        [&] {
            windowClass = test::runCommand({"sh", "-c", "xprop -id \"$(xdotool search --onlyvisible --name '^General$' | head -1)\" WM_CLASS"},
                                           onDisplay(display))
                              .output;
            return windowClass.find("WM_CLASS") != std::string::npos;
        },
        kPatience);
    EXPECT_NE(windowClass.find(", \"Vellumtide\""), std::string::npos) << windowClass;
    ASSERT_EQ(clickAt(display, switches[0]), 0);
    const std::string exec = "Exec=" + LoginItem::quotedExecArgument(copy.program().string()) + "\n";
    EXPECT_TRUE(test::eventually(
        [&] { return fs::exists(autostart) && test::readTextFile(autostart).find(exec) != std::string::npos; }, kPatience))
        << (fs::exists(autostart) ? test::readTextFile(autostart) : "no entry") << errors("app");
    EXPECT_EQ(app.stop(SIGTERM, kPatience), 0) << errors("app");
    EXPECT_EQ(errors("app").find("Failed to update launch-at-login"), std::string::npos) << errors("app");
}

}  // namespace
}  // namespace vt
