/*
 * Drives the General tab's view models and the login item behind them, and checks what they show
 * against what is stored. Beta enrolment and the analytics switch hand their work to tasks, so
 * their results are read after the event loop has run; launch at login, the counter and the plain
 * switches are finished when the setter returns. The managers and the counter share one store of
 * settings, while the update and quit switches use another. Tests often build a second view model
 * to prove that a value comes from storage and not from memory.
 */
#include "settings/BetaTesterViewModel.h"
#include "settings/GeneralTabViewModel.h"

#include "app/DailyArchiveCounter.h"
#include "app/QtMainThread.h"
#include "app/QtTestLoop.h"
#include "app/TestAppServices.h"
#include "platform/Defaults.h"
#include "platform/LoginItem.h"
#include "platform/Scheduler.h"
#include "records/AnalyticsManager.h"
#include "records/BetaTesterManager.h"

#include "records/AnalyticsService.h"

#include <QVariant>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vt {
namespace {

// The services of the General tab over real managers: analytics and the beta programme against
// the HTTPS stand-in of the analytics service, the counter and the settings in files of the test.
class GeneralTabTest : public ::testing::Test {
protected:
    // Hands the services pointers to members of this fixture. Those members are declared before
    // services_, so they are built first and destroyed after it.
    GeneralTabTest() {
        analytics_.initialize("client-1", std::nullopt);
        test::TestAppServices::Parts parts;
        parts.mainThread = &mainThread_;
        parts.scheduler = &scheduler_;
        parts.analytics = &analytics_;
        parts.betaTesterManager = &beta_;
        parts.counter = &counter_;
        services_ = std::make_unique<test::TestAppServices>(parts);
        // The program the login item starts is a file that is there.
        std::filesystem::create_directories(std::filesystem::path(executable_).parent_path());
        // A login item counts as on just when its program exists, so most launch-at-login tests
        // would fail without this file.
        test::writeTextFile(executable_, "#!/bin/sh\n");
        std::filesystem::permissions(executable_, std::filesystem::perms(0755));
    }

    // Makes a new login item at each call, so a view model built later learns its state from the
    // autostart file alone.
    GeneralTabViewModel::Options options() {
        return {LoginItem(autostart_ / "vellumtide.desktop", executable_), &standard_};
    }

    // Waits until nothing the view models asked for is still running.
    bool settle() {
        // First waits for the running tasks, then lets the event loop turn for 20 ms more, so that
        // results already queued arrive. That second wait has a condition that never holds and so
        // ends by its time limit; the comma drops its false, and the answer is that of the first
        // wait.
        return test::processEventsUntil([&] { return services_->tasks().running() == 0; }) &&
               (test::processEventsUntil([] { return false; }, std::chrono::milliseconds(20)), true);
    }

    // The first member, so that the Qt application exists before the members that depend on it.
    QCoreApplication& app_ = test::qtApplication();
    test::AnalyticsService service_;
    test::TempDir dir_{"general"};
    // The same store the analytics service uses, not a copy: managers, counter and service see
    // each other's values.
    Defaults& suite_ = service_.defaults();
    Defaults& standard_ = Defaults::forFile(dir_ / "standard.json");
    AnalyticsManager analytics_{{&suite_}};
    BetaTesterManager beta_{suite_, analytics_};
    DailyArchiveCounter counter_{&suite_};
    QtMainThread mainThread_;
    // Time stands still here until a test advances it, so delays can be checked to the millisecond
    // without waiting.
    ManualScheduler scheduler_;
    std::unique_ptr<test::TestAppServices> services_;
    // Not created here, so launch at login must make the folder itself the first time.
    std::filesystem::path autostart_ = dir_ / "config" / "autostart";
    // Holds a space, quotes, a dollar sign, backticks and a percent sign: characters that would
    // break an Exec line written without quoting.
    std::string executable_ = (dir_ / "Program Files" / "Vellumtide \"beta\" $HOME `x` 100%" / "vellumtide").string();
};

TEST_F(GeneralTabTest, EnrolmentIsValidatedByTheManagerAndItsRefusalKeepsTheSheetOpen) {
    struct Row {
        std::string name, email;
        std::optional<std::string> error;
    };
    // The values sit just outside the limits: one letter where two are needed, 101 where 100 are
    // allowed, and a one-letter domain ending. Blank text counts as missing, so three spaces give
    // "Name is required" and not the message about length.
    const Row rows[] = {
        {"A", "ann@example.org", "Name must be at least 2 characters"},
        {"   ", "ann@example.org", "Name is required"},
        {std::string(101, 'n'), "ann@example.org", "Name must be 100 characters or less"},
        {"Ann", " \n ", "Email is required"},
        {"Ann", "ann@", "Please enter a valid email address"},
        {"Ann", "ann@example.o", "Please enter a valid email address"},
    };
    BetaTesterViewModel vm(*services_);
    // Lets the view model finish its first reading, so that the loading flag seen in the loop
    // belongs to the enrolment.
    ASSERT_TRUE(settle());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + " / " + row.email);
        vm.setShowEnrollmentSheet(true);
        vm.enroll(QString::fromStdString(row.name), QString::fromStdString(row.email));
        EXPECT_TRUE(vm.isLoading());
        // From the second row on an error is left from the row before; a new attempt must clear it
        // at once and not when its own result arrives.
        EXPECT_FALSE(vm.hasError());
        ASSERT_TRUE(settle());
        EXPECT_FALSE(vm.isLoading());
        EXPECT_EQ(vm.errorMessage().toStdString(), row.error.value_or(""));
        EXPECT_TRUE(vm.showEnrollmentSheet());
        EXPECT_FALSE(vm.isEnrolled());
    }
    // All rows were refused before anything was sent.
    EXPECT_EQ(service_.server().requestCount(), 0u);
    // The error stays when the sheet is closed and opened again, until the next attempt.
    vm.setShowEnrollmentSheet(false);
    vm.setShowEnrollmentSheet(true);
    EXPECT_TRUE(vm.hasError());
}

TEST_F(GeneralTabTest, AnEnrolmentThatCannotBeStoredIsAnUnexpectedError) {
    // A plain file where the settings folder would have to be, so the store cannot be written
    // whatever rights the user has.
    test::writeTextFile(dir_ / "not-a-folder", "");
    BetaTesterManager unwritable(Defaults::forFile(dir_ / "not-a-folder" / "suite.json"), analytics_);
    // Replaced before the view model is built, so that it works with the failing manager from the
    // start.
    services_->parts_.betaTesterManager = &unwritable;
    BetaTesterViewModel vm(*services_);
    vm.setShowEnrollmentSheet(true);
    // Name and address are valid, so what fails is the storing, which must get the general message
    // and not one about the input.
    vm.enroll("Ann", "ann@example.org");
    ASSERT_TRUE(settle());
    EXPECT_EQ(vm.errorMessage(), "An unexpected error occurred");
    EXPECT_FALSE(vm.isEnrolled());
    EXPECT_TRUE(vm.showEnrollmentSheet());
}

TEST_F(GeneralTabTest, EnrolmentStoresTheTextsAsTypedIdentifiesTheTesterAndLeavingClearsItAll) {
    // Sharing is switched off first, which shows that the identify request of an enrolment is sent
    // all the same and that enrolling does not switch sharing on.
    analytics_.setAnalyticsEnabled(false);
    BetaTesterViewModel vm(*services_);
    AnalyticsOptOutViewModel analytics(*services_);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(vm.isEnrolled());
    EXPECT_FALSE(analytics.isEnabled());

    vm.setShowEnrollmentSheet(true);
    vm.enroll(" Ann Smith ", "ann@example.org ");
    ASSERT_TRUE(settle());
    EXPECT_TRUE(vm.isEnrolled());
    EXPECT_FALSE(vm.showEnrollmentSheet());
    EXPECT_FALSE(vm.hasError());
    // The outer spaces are kept as typed. The name ends in one and the format adds another before
    // the bracket, hence two; the address brings the one before the closing bracket.
    EXPECT_EQ(vm.enrolledDisplayText(), " Ann Smith  (ann@example.org )");
    // Asserts, because the next line takes the first body and must not do so when there is none.
    ASSERT_EQ(service_.bodies().size(), 1u);
    EXPECT_EQ(service_.bodies()[0]["type"], "identify");
    EXPECT_FALSE(analytics_.isAnalyticsEnabled());  // enrolment leaves the setting as it was

    // A new view model knows nothing of the enrolment above, so what it shows was read from the
    // stored record.
    BetaTesterViewModel reopened(*services_);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(reopened.isEnrolled());
    EXPECT_EQ(reopened.enrolledName(), " Ann Smith ");

    reopened.unenroll();
    EXPECT_TRUE(reopened.isEnrolled());  // until the manager has removed the record
    ASSERT_TRUE(settle());
    EXPECT_FALSE(reopened.isEnrolled());
    EXPECT_EQ(reopened.enrolledName(), "");
    EXPECT_EQ(reopened.enrolledEmail(), "");
    // The flag and the record are separate keys, and leaving has to deal with both; a record left
    // behind would keep the name and address.
    EXPECT_EQ(suite_.boolValue(BetaTesterManager::kEnrolledKey), false);
    EXPECT_FALSE(suite_.contains(BetaTesterManager::kInfoKey));
}

TEST_F(GeneralTabTest, TheAnalyticsSwitchShowsWhatIsStoredOnceTheManagerHasStoredIt) {
    AnalyticsOptOutViewModel vm(*services_);
    // True before the stored value has been read, the same as the default for a setting never
    // made, so the switch does not jump when the page opens.
    EXPECT_TRUE(vm.isEnabled());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(vm.isEnabled());  // never set: shared

    // Three changes in a row without waiting. They must be stored in the order they were made: if
    // they overtook each other, the value left at the end could be true.
    vm.setEnabled(false);
    vm.setEnabled(true);
    vm.setEnabled(false);
    EXPECT_TRUE(vm.isEnabled());  // the previous value until the manager has stored it
    ASSERT_TRUE(settle());
    EXPECT_FALSE(vm.isEnabled());
    EXPECT_FALSE(analytics_.isAnalyticsEnabled());
    EXPECT_EQ(suite_.boolValue(AnalyticsManager::kEnabledKey), false);
}

// Writing and reading the Exec line have to undo each other. If they did not, the login item would
// fail to recognise its own entry and show it as off.
TEST(LoginItemEntry, TheExecLineQuotesThePathAsDesktopEntriesRequireAndReadsBack) {
    const std::string paths[] = {
        "/opt/Vellumtide/vellumtide",
        "/home/ann/My Programs/vellumtide",
        "/home/ann/a \"quoted\" $dir with `ticks` \\ and 100%/vellumtide",
    };
    EXPECT_EQ(LoginItem::quotedExecArgument(paths[1]), "\"/home/ann/My Programs/vellumtide\"");
    // Two layers of escaping meet here. Quoting puts a backslash before a quote, dollar sign,
    // backtick or backslash, and the string value then doubles every backslash. So a quote ends up
    // behind two backslashes, a single backslash becomes four, and a percent sign is doubled
    // because it would otherwise start a field code.
    EXPECT_EQ(LoginItem::quotedExecArgument("/a\"b$c`d\\e%f"), "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"");
    for (const auto& path : paths) EXPECT_EQ(LoginItem::execProgram(LoginItem::quotedExecArgument(path)), path) << path;
    // Without quotes the program ends at the first space, and its arguments are dropped.
    EXPECT_EQ(LoginItem::execProgram("/usr/bin/other --flag"), "/usr/bin/other");
    // A quote that never closes gives no program, so such an entry cannot match this one by
    // accident.
    EXPECT_EQ(LoginItem::execProgram("\"/unterminated"), "");
}

TEST_F(GeneralTabTest, LaunchAtLoginWritesAndRemovesTheAutostartFileAndReadsItsStatusFromIt) {
    const auto file = autostart_ / "vellumtide.desktop";
    GeneralTabViewModel vm(*services_, options());
    EXPECT_FALSE(vm.launchAtLogin());

    vm.setLaunchAtLogin(true);
    EXPECT_TRUE(vm.launchAtLogin());
    const std::string entry = test::readTextFile(file);
    // The line end is part of the search, so nothing may follow the program, and a longer path
    // that merely starts the same would not match.
    EXPECT_NE(entry.find("Exec=" + LoginItem::quotedExecArgument(executable_) + "\n"), std::string::npos);
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
    // The first view model could have remembered the switch; this new one has just the file to go
    // by.
    EXPECT_TRUE(GeneralTabViewModel(*services_, options()).launchAtLogin());

    vm.setLaunchAtLogin(false);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(GeneralTabViewModel(*services_, options()).launchAtLogin());

    // Present but not ours, hidden or switched off: not enabled.
    const LoginItem item(file, executable_);
    for (const char* extra : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        // Writes a fresh entry in each pass, so the added line is the single reason it reads as
        // off and the second pass does not inherit the first one's line.
        item.registerItem();
        test::writeTextFile(file, test::readTextFile(file) + extra);
        EXPECT_FALSE(item.isEnabled()) << extra;
    }
    // A well-formed entry that is switched on but starts another program: the file's presence
    // alone must not count.
    test::writeTextFile(file, "[Desktop Entry]\nType=Application\nExec=/usr/bin/someone-else\n");
    EXPECT_FALSE(item.isEnabled());
}

// An entry written before the entry named its program in TryExec shows as on and would never be
// written again: when it starts this program and is on, it gains a TryExec line naming that
// program, just before its Exec line, and keeps every other line (the user's arguments,
// translations, keys and comments), its line ends, its mode and, when it is a link, the link.
// Any other entry, one with TryExec above all, is left as the user keeps it.
TEST_F(GeneralTabTest, AnEntryOfAnOlderFormGainsTryExecAndNoOtherIsTouched) {
    const auto file = autostart_ / "vellumtide.desktop";
    const LoginItem item(file, executable_);
    const std::string exec = LoginItem::quotedExecArgument(executable_);
    // The entry as it was without TryExec. It takes the program as an argument, so that entries of
    // other programs can be made in the same form.
    auto olderForm = [](const std::string& exec) {
        return "[Desktop Entry]\nType=Application\nName=Vellumtide\nComment=Keeps your inboxes free of noise\nExec=" + exec +
               "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    };
    const std::string ours = olderForm(exec);
    // TryExec holds the bare path, without the quotes and escapes that the Exec line needs.
    const std::string tryExec = "TryExec=" + executable_;
    // Nothing creates this path, so it stands for a program that has been removed.
    const std::string gone = (dir_ / "build" / "gone" / "vellumtide").string();
    // The user's own lines around the Exec line, and after it another group with an Exec of its own.
    const std::string head = "# Mine\n[Desktop Entry]\nType=Application\nName=Vellumtide\nName[de]=Vellumtide räumt auf\n";
    // Two traps for a simple text search: the key has spaces around its "=", and a later group has
    // its own TryExec and Exec. The TryExec there must not count as the entry's, and no line may
    // be added before the Exec of that group.
    const std::string tail = "Exec = " + exec + " -platform xcb\nX-GNOME-Autostart-Delay=30\n\n"
                             "[Desktop Action quiet]\nName=Quiet\nTryExec=/usr/bin/true\nExec=" + exec + " --quiet\n";
    struct Case {
        const char* name;
        std::optional<std::string> entry;
        std::optional<std::string> after;  // what the entry is once renewed; nullopt: left as it was
        bool linked = false;               // the entry is a link to a file elsewhere
    };
    // The first five cases are renewed and the others left alone. In the plain form the result
    // must equal today's entry to the letter. With CR LF the added line ends the same way, and
    // when Exec is the last line without an end, the new line gets one while Exec stays as it was.
    const Case cases[] = {
        {"the form without TryExec", ours, item.desktopEntry()},
        {"the form without TryExec, kept through a link", ours, item.desktopEntry(), true},
        {"the form without TryExec with the user's own lines", head + tail, head + tryExec + "\n" + tail},
        {"the form without TryExec, its lines ended by CR LF, the last without an end",
         "[Desktop Entry]\r\nName=Vellumtide\r\nExec=" + exec + " --flag\r\nTerminal=false",
         "[Desktop Entry]\r\nName=Vellumtide\r\n" + tryExec + "\r\nExec=" + exec + " --flag\r\nTerminal=false"},
        {"the form without TryExec, its Exec the last line without an end", "[Desktop Entry]\nExec=" + exec,
         "[Desktop Entry]\n" + tryExec + "\nExec=" + exec},
        {"today's form with a key of the user's", item.desktopEntry() + "X-GNOME-Autostart-Delay=10\n", std::nullopt},
        {"TryExec with the user's own lines", head + tryExec + "\n" + tail, std::nullopt},
        {"TryExec naming another program, Exec this one", head + "TryExec=/opt/other/vellumtide\n" + tail, std::nullopt},
        {"TryExec and Exec naming a program that is gone",
         "[Desktop Entry]\nTryExec=" + gone + "\nExec=" + LoginItem::quotedExecArgument(gone) + " -platform xcb\nName[de]=Alt\n",
         std::nullopt},
        {"the older form of another program", olderForm("/usr/bin/someone-else"), std::nullopt},
        {"the older form of a program that is gone", olderForm(LoginItem::quotedExecArgument(gone)), std::nullopt},
        {"the older form, hidden", ours + "Hidden=true\n", std::nullopt},
        {"the older form, switched off", ours + "X-GNOME-Autostart-enabled=false\n", std::nullopt},
        {"no entry", std::nullopt, std::nullopt},
    };
    // Outside the autostart folder, as when someone keeps their settings files in one place and
    // links to them.
    const auto elsewhere = dir_ / "dotfiles" / "vellumtide.desktop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link leaves its target, so both paths are cleared; otherwise a linked case
        // would leave its file for the next. A path that is not there is no error.
        std::filesystem::remove(file);
        std::filesystem::remove(elsewhere);
        // The real file in either case: contents and mode are set and checked here, while the
        // login item knows just the path in the autostart folder.
        const auto kept = c.linked ? elsewhere : file;
        if (c.entry) {
            std::filesystem::create_directories(autostart_);
            std::filesystem::create_directories(kept.parent_path());
            test::writeTextFile(kept, *c.entry);
            // Differs from the 0644 of a newly registered entry, so a file that was replaced
            // without taking over its mode is noticed.
            std::filesystem::permissions(kept, std::filesystem::perms(0640));
            if (c.linked) std::filesystem::create_symlink(elsewhere, file);
        }
        // The answer says whether the entry was changed, which is the same as the case having a
        // text for afterwards.
        EXPECT_EQ(item.addTryExecToOlderEntry(), c.after.has_value());
        if (!c.entry) {
            // With no entry the user has not asked for a start at login, so none may appear.
            EXPECT_FALSE(std::filesystem::exists(file));
            continue;
        }
        // Read at the real file: if the link had been replaced by a new file, the old text would
        // still be here.
        EXPECT_EQ(test::readTextFile(kept), c.after.value_or(*c.entry));
        EXPECT_EQ(std::filesystem::is_symlink(file), c.linked);
        EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all, std::filesystem::perms(0640));
        if (c.after) {
            EXPECT_TRUE(item.isEnabled());
        }
    }
}

// The entry left by a program that is gone (a build folder cleaned, an installation removed)
// would start nothing at login: it reads as off, and switching on writes it for this program.
// When this program's own file is gone (removed while it runs), an entry naming it is off too and
// none is written.
TEST_F(GeneralTabTest, AnEntryWhoseProgramIsGoneReadsAsOffAndSwitchingOnWritesItForThisProgram) {
    const auto file = autostart_ / "vellumtide.desktop";
    const std::string gone = (dir_ / "build" / "release" / "src" / "shell" / "vellumtide").string();
    // Used to write the entry the removed program would have left, in the form this code writes
    // itself.
    const LoginItem left(file, gone);
    std::filesystem::create_directories(autostart_);
    test::writeTextFile(file, left.desktopEntry());
    // The entry names exactly this item's program, so the missing file is what turns it off.
    EXPECT_FALSE(left.isEnabled());
    {
        GeneralTabViewModel vm(*services_, options());
        EXPECT_FALSE(vm.launchAtLogin());
        vm.setLaunchAtLogin(true);
        EXPECT_TRUE(vm.launchAtLogin());
        // Switching on replaces the old entry, although a file of that name was already there.
        EXPECT_NE(test::readTextFile(file).find("Exec=" + LoginItem::quotedExecArgument(executable_) + "\n"), std::string::npos);
        EXPECT_TRUE(GeneralTabViewModel(*services_, options()).launchAtLogin());
    }

    // The entry written above is still in place and names this program, whose file is now missing.
    std::filesystem::remove(executable_);
    EXPECT_FALSE(LoginItem(file, executable_).isEnabled());
    test::LogCapture log;
    // Built after the program was removed, so it starts out as off in spite of the entry.
    GeneralTabViewModel vm(*services_, options());
    EXPECT_FALSE(vm.launchAtLogin());
    vm.setLaunchAtLogin(true);
    EXPECT_FALSE(vm.launchAtLogin());
    // The old entry goes too: after the refused registration the switch falls back to off, and
    // that removes the file.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(log.contains("[Vellumtide] Failed to update launch-at-login: "
                             "Vellumtide's program file is no longer where it was started from."))
        << log.joined();
}

TEST_F(GeneralTabTest, AFailingLaunchAtLoginChangeLogsAndTheSwitchShowsTheRealState) {
    std::filesystem::create_directories(autostart_.parent_path());
    // A file with the folder's name stops the folder from being made, so registering fails on the
    // file system and not because of the program, which exists.
    test::writeTextFile(autostart_, "a file where the folder should be");
    test::LogCapture log;
    GeneralTabViewModel vm(*services_, options());
    int changes = 0;
    QObject::connect(&vm, &GeneralTabViewModel::launchAtLoginChanged, [&] { ++changes; });
    vm.setLaunchAtLogin(true);
    EXPECT_FALSE(vm.launchAtLogin());
    // One signal for the switch going on and one for its return to off. Without the second a bound
    // switch would keep showing on.
    EXPECT_EQ(changes, 2);
    const auto lines = log.lines();
    // Registering failed, then unregistering with the corrected value failed too: two lines.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[Vellumtide] Failed to update launch-at-login: ", 0) == 0; }),
              2);
}

TEST_F(GeneralTabTest, TheCountSwitchChangesOnlyTheEnabledFlagOfTheStoredCounter) {
    const Date reset = Date::fromTimeIntervalSinceReferenceDate(700000000);
    // Count and date are set to values a fresh counter would not have, so a switch that wrote a
    // whole new state would be caught.
    counter_.saveState({5, reset, false});
    GeneralTabViewModel vm(*services_, options());
    EXPECT_TRUE(vm.hasCounter());
    EXPECT_FALSE(vm.counterEnabled());
    vm.setCounterEnabled(true);
    EXPECT_TRUE(vm.counterEnabled());
    // Read from the counter and not from the view model, to see what was stored beside the flag.
    const auto stored = counter_.loadState();
    EXPECT_EQ(stored.count, 5);
    EXPECT_EQ(stored.lastResetDate, reset);
    EXPECT_TRUE(stored.isEnabled);

    // The tray's own change shows here too.
    int changes = 0;
    QObject::connect(&vm, &GeneralTabViewModel::counterEnabledChanged, [&] { ++changes; });
    // Saved past the view model, which has to hear of it from the counter and signal for itself.
    counter_.saveState({5, reset, false});
    EXPECT_FALSE(vm.counterEnabled());
    // At least one: what matters is that the page is told, not how often.
    EXPECT_GE(changes, 1);
}

TEST_F(GeneralTabTest, UpdatesAndTheQuitConfirmationAreStoredInTheStandardDefaults) {
    // Stored before the view model is built, so the true below was read and is no default.
    standard_.setBool("skipQuitConfirmation", true);
    GeneralTabViewModel vm(*services_, options());
    EXPECT_FALSE(vm.automaticInstallEnabled());
    EXPECT_TRUE(vm.skipQuitConfirmation());
    // Nothing installs by itself: the switch is unavailable, and its caption says what happens.
    EXPECT_FALSE(GeneralTabViewModel::automaticInstallAvailable());
    EXPECT_EQ(GeneralTabViewModel::automaticUpdatesCaption(), "New versions open their download page in your browser.");

    vm.setAutomaticInstallEnabled(true);
    // The choice is stored under this key even while the switch is shown as unavailable, and a new
    // view model reads it back.
    EXPECT_EQ(standard_.boolValue("SUAutomaticallyUpdate"), true);
    EXPECT_TRUE(GeneralTabViewModel(*services_, options()).automaticInstallEnabled());

    vm.resetQuitConfirmation();
    EXPECT_FALSE(vm.skipQuitConfirmation());
    EXPECT_EQ(standard_.boolValue("skipQuitConfirmation"), false);
    // The two stores are easy to mix up, and a value in the wrong one would not be found by the
    // code that asks before quitting.
    EXPECT_FALSE(suite_.contains("skipQuitConfirmation"));
}

TEST_F(GeneralTabTest, FeedbackOpensOnlyAnHttpsFormAndTheSetupGuideOpensAFifthOfASecondLater) {
    // Without an address (the default) the button is offered disabled.
    EXPECT_FALSE(GeneralTabViewModel(*services_, options()).property("feedbackFormAvailable").toBool());
    for (const char* address : {"http://forms.example.org/vellumtide", "https://forms.example.org/vellumtide"}) {
        // Writes the whole file anew, so the address of the analytics service is given again
        // beside the form's.
        service_.writeInfo({{"AnalyticsServiceURL", service_.server().baseURL()}, {"FeedbackFormURL", address}});
        GeneralTabViewModel vm(*services_, options());
        EXPECT_EQ(vm.property("feedbackFormAvailable").toBool(), std::string_view(address).starts_with("https:"));
        // Called for the plain http address too, where the button is disabled: the method has to
        // refuse by itself, and the single opened page below proves that it does.
        vm.openFeedbackForm();
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(services_->openedPages(), std::vector<std::string>{"https://forms.example.org/vellumtide"});

    {
        GeneralTabViewModel vm(*services_, options());
        // Leaves a delayed call with the scheduler. The view model is destroyed right after, so
        // that call must not depend on it.
        vm.rerunSetupGuide();
    }  // the tab goes with its window
    // One millisecond short of the delay, so nothing may have opened; the next step brings the
    // total to 0.2 seconds and the guide opens once.
    scheduler_.advance(0.199);
    EXPECT_EQ(services_->rerunSetupGuideCount(), 0);
    scheduler_.advance(0.001);
    EXPECT_EQ(services_->rerunSetupGuideCount(), 1);
}

}  // namespace
}  // namespace vt
