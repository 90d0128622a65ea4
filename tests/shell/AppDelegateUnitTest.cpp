/*
 * Pins down the prompt text and preferences the delegate hands out, which decision maker it builds
 * depending on a model file on disk, and which page the updater opens for a given feed. The
 * delegate and the updater are the real classes; around them stand do-nothing fakes, a canned feed
 * and a lambda in place of the browser. Stored preferences and the model file sit in shared
 * places, so the order of steps inside those tests matters. The updater test instead gives each
 * row its own defaults file and guards what its callbacks record with a mutex.
 */
#include "shell/AppDelegate.h"

#include "app/AppShell.h"
#include "app/BrowserUpdater.h"
#include "app/NetworkPathMonitor.h"
#include "app/SelfUpdater.h"
#include "app/SleepWakeMonitor.h"
#include "app/VersionManager.h"
#include "decision/FoundationModelsDecisionMaker.h"
#include "decision/LlamaDecisionMaker.h"
#include "fixtures/TestSupport.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "platform/Paths.h"
#include "records/PromptStorageManager.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vt {
namespace {

// Keeps empty parts, so an empty text gives one empty part and a trailing separator gives an empty
// last one. The separator must not be empty: the search would then find it at `start` again and
// again without advancing.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        // For the last part `at` is npos, and the huge count that results is cut by substr to what
        // is left of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

TEST(AppDelegatePrompt, SystemPromptIsTheFixedTextOfFiveParagraphs) {
    const std::string& prompt = AppDelegate::systemInstructions();
    // The exact length catches an edit that the phrase checks below would miss, so a deliberate
    // change of the prompt has to change this number too.
    EXPECT_EQ(prompt.size(), 847u);
    // Three newlines in a row would leave a paragraph starting with a stray newline once the text
    // is split at "\n\n".
    EXPECT_EQ(prompt.find("\n\n\n"), std::string::npos);
    EXPECT_NE(prompt.back(), '\n');
    auto paragraphs = split(prompt, "\n\n");
    // Stops the test here on a wrong count, since the lines below index the paragraphs directly.
    ASSERT_EQ(paragraphs.size(), 5u);
    EXPECT_TRUE(paragraphs[0].starts_with("You are an email assistant."));
    EXPECT_NE(paragraphs[0].find("ARCHIVE"), std::string::npos);
    EXPECT_NE(paragraphs[0].find("KEEP"), std::string::npos);
    EXPECT_NE(paragraphs[1].find("archiving preferences, followed by an email to analyze"), std::string::npos);
    auto steps = split(paragraphs[2], "\n");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], "Follow these steps:");
    // Entry 0 is the heading, so the index doubles as the step's number: steps[1] has to begin
    // with "1. ".
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(steps[i].starts_with(std::to_string(i) + ". ")) << steps[i];
    EXPECT_NE(steps[4].find("true = ARCHIVE, false = KEEP IN INBOX"), std::string::npos);
    EXPECT_TRUE(paragraphs[3].starts_with("IMPORTANT:"));
    EXPECT_NE(paragraphs[3].find("MUST set shouldArchive to true"), std::string::npos);
    auto examples = split(paragraphs[4], "\n");
    ASSERT_EQ(examples.size(), 3u);
    EXPECT_EQ(examples[0], "Example reasoning format:");
    EXPECT_TRUE(examples[1].starts_with("- \"") && examples[1].ends_with("\""));
    EXPECT_NE(examples[1].find("newsletter"), std::string::npos);
    EXPECT_TRUE(examples[2].starts_with("- \"") && examples[2].ends_with("\""));
    EXPECT_NE(examples[2].find("personal correspondence"), std::string::npos);
}

TEST(AppDelegatePrompt, PromptInputsReadTheStoredRulesAtEveryCall) {
    Defaults& suite = Defaults::shared();
    const std::string key(PromptStorageManager::kUserPreferencesKey);
    struct Row {
        const char* name;
        // nullopt removes the key, while an empty string is stored as such; both have to end in
        // the default preferences.
        std::optional<std::string> stored;
        std::string expected;
    };
    // The rows run in order on the same store. The last two are both valid and differ, so a value
    // cached at the first call would fail the final row.
    const Row rows[] = {
        {"nothing stored", std::nullopt, PromptStorageManager::defaultPreferences},
        {"empty", std::string(), PromptStorageManager::defaultPreferences},
        {"too long", std::string(4001, 'x'), PromptStorageManager::defaultPreferences},
        {"valid", std::string("Archive receipts."), "Archive receipts."},
        {"changed since", std::string("Keep everything."), "Keep everything."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stored)
            suite.setString(key, *row.stored);
        else
            suite.remove(key);
        PromptInputs inputs = AppDelegate::loadPromptInputs();
        EXPECT_EQ(inputs.userPreferences, row.expected);
        EXPECT_EQ(inputs.systemInstructions, AppDelegate::systemInstructions());
    }
}

class NullShell final : public AppShell {
public:
    void createMenubar(AppServices&) override {}
    void refreshHasNoAccounts() override {}
    void openSettings(SettingsTab) override {}
    void openSettingsUnlessAWindowShows(SettingsTab) override {}
    void openOnboardingWindow() override {}
    void showBlockedVersionWindow(const std::string&) override {}
    void exitApplication() override {}
};

// Drops the handlers it is given, so no sleep or wake event reaches the delegate during a test.
class QuietSleepWake final : public SleepWakeMonitor {
public:
    void start(Handlers) override {}
};

// Answers at once without looking at the stop token, so nothing that waits for the network blocks.
class AlwaysOnline final : public NetworkPathMonitor {
public:
    bool waitUntilSatisfied(std::stop_token) override { return true; }
};

// Discards the callback without calling it: a check for updates through this fake reports no
// result.
class NoUpdater final : public SelfUpdater {
public:
    void start() override {}
    void checkForUpdates(UpdateCheckDone) override {}
};

TEST(AppDelegateDecisionMaker, LocalModelFileMakesTheLlamaDecisionMakerInTheAskedMode) {
    // The options hold plain pointers to these objects, so they are declared ahead of the delegate
    // and outlive it.
    LoopMainThread mainThread;
    ManualScheduler scheduler;
    NullShell shell;
    QuietSleepWake sleepWake;
    AlwaysOnline network;
    NoUpdater updater;
    AppDelegate::Options options;
    options.mainThread = &mainThread;
    options.scheduler = &scheduler;
    options.sleepWake = &sleepWake;
    options.network = &network;
    options.updater = &updater;
    AppDelegate delegate(shell, options);

    test::LogCapture log;
    // Has to come before the model file is written: the fallback is chosen because no file is
    // there yet.
    EXPECT_TRUE(std::dynamic_pointer_cast<FoundationModelsDecisionMaker>(delegate.makeDecisionMaker(LlamaPromptMode::pipeline)));
    EXPECT_TRUE(log.contains("[Vellumtide] Model not downloaded, so messages wait for it: no on-device model stands in on Linux"));

    auto file = *sharedContainerDirectory() / "models" / "qwen2.5-3b-instruct-q4_k_m.gguf";
    std::filesystem::create_directories(file.parent_path());
    test::writeTextFile(file, "GGUF");  // the model is read at the first decision, not here
    // The same delegate now gives the other type, so the file is looked for at each call and not
    // once at construction. The mode is part of the expected log line, which keeps the two rounds
    // apart in the one capture.
    for (LlamaPromptMode mode : {LlamaPromptMode::oneShot, LlamaPromptMode::pipeline}) {
        auto llama = std::dynamic_pointer_cast<LlamaDecisionMaker>(delegate.makeDecisionMaker(mode));
        ASSERT_TRUE(llama);
        EXPECT_EQ(llama->modelPath(), file.string());
        EXPECT_EQ(llama->mode(), mode);
        EXPECT_TRUE(log.contains("[Vellumtide] Using LlamaDecisionMaker (" + std::string(rawValue(mode)) + ") with model at " +
                                 file.string()));
    }
    delegate.shutDown();
}

// Ignores the address and answers with status 200, so the feed is whatever items the row supplies.
// No items still give a well-formed channel, which is the "empty feed" case.
class FixedFeed final : public AppcastFetcher {
public:
    explicit FixedFeed(std::string items) : items_(std::move(items)) {}
    Response fetch(const std::string&, std::stop_token) override {
        return Response{"<rss xmlns:sparkle=\"s\"><channel>" + items_ + "</channel></rss>", 200};
    }

private:
    std::string items_;
};

TEST(BrowserUpdater, OpensTheNewestBuildsHttpsPageAndNothingElseAndSaysWhyNot) {
    struct Row {
        const char* name;
        std::string items;
        // The address handed to the opener, whether or not a browser then starts: the "no browser"
        // rows expect both an address here and a message.
        std::optional<std::string> opened;
        const char* line;
        std::string message;  // what the result tells the user ("" when the page opened)
        bool browserStarts = true;
        std::string address = "";  // the address it gives to open by hand
        bool nothingToOpen = false;  // asking again cannot help
    };
    // Build 12 carries a short version, so the log names it "1.2 (build 12)"; the rows whose item
    // has none expect plain "12".
    const char* newest = "<item><enclosure url=\"https://example.test/v12.tar.gz\" sparkle:version=\"12\" sparkle:shortVersionString=\"1.2\"/></item>"
                         "<item><enclosure url=\"https://example.test/v11.tar.gz\" sparkle:version=\"11\"/></item>";
    const Row rows[] = {
        {"download address", newest, "https://example.test/v12.tar.gz", "[Vellumtide] Opening the page of version 1.2 (build 12)", ""},
        {"plain-http download, https notes",
         "<item><enclosure url=\"http://example.test/v12.tar.gz\" sparkle:version=\"12\"/>"
         "<sparkle:releaseNotesLink>https://example.test/notes</sparkle:releaseNotesLink></item>",
         "https://example.test/notes", "[Vellumtide] Opening the page of version 12", ""},
        {"no https page", "<item><enclosure url=\"http://example.test/v12.tar.gz\" sparkle:version=\"12\"/></item>",
         std::nullopt, "[Vellumtide] The update feed gives no https page for version 12",
         "The update feed gives no secure (https) download page for version 12. Please try again later.", true, "", true},
        {"empty feed", "", std::nullopt, "[Vellumtide] No update information available",
         "No update information could be loaded. Check your internet connection and try again."},
        // The download address is the update's file; the release notes are a page.
        {"no browser", newest, "https://example.test/v12.tar.gz", "[Vellumtide] Could not open the page of version 1.2",
         "No web browser could be opened. The update's file is at this address:", false,
         "https://example.test/v12.tar.gz"},
        {"no browser for the notes",
         "<item><enclosure url=\"http://example.test/v12.tar.gz\" sparkle:version=\"12\"/>"
         "<sparkle:releaseNotesLink>https://example.test/notes</sparkle:releaseNotesLink></item>",
         "https://example.test/notes", "[Vellumtide] Could not open the page of version 12",
         "No web browser could be opened. The update's page is at this address:", false, "https://example.test/notes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir("updater");
        VersionManager::Options options;
        options.appcastURL = "https://example.test/appcast.xml";
        options.fetcher = std::make_shared<FixedFeed>(row.items);
        // A new directory for each row keeps anything saved for one feed from influencing the
        // next.
        options.defaults = &Defaults::forFile(dir / "standard.json");
        VersionManager versions(options);
        std::vector<std::string> opened;
        std::vector<UpdateCheckResult> results;
        std::mutex mutex;
        test::LogCapture log;
        {
            // The updater and then the runner end with this block, before the lists are read below
            // without the lock. The lists and the mutex stand outside it because the lambdas refer
            // to them.
            TaskRunner tasks;
            BrowserUpdater updater(versions, tasks, [&](const std::string& url) {
                std::lock_guard lock(mutex);
                opened.push_back(url);
                return row.browserStarts;
            });
            // An opening caused by this call would show up as an extra entry in the list compared
            // below.
            updater.start();  // does nothing
            updater.checkForUpdates([&](const UpdateCheckResult& result) {
                std::lock_guard lock(mutex);
                results.push_back(result);
            });
            // The check runs as a task, so its outcome is complete only once the runner has none
            // left.
            ASSERT_TRUE(test::eventually([&] { return tasks.running() == 0; }));
        }
        // Comparing whole lists also proves the count: one opening where an address is expected,
        // none otherwise.
        EXPECT_EQ(opened, row.opened ? std::vector<std::string>{*row.opened} : std::vector<std::string>{});
        EXPECT_TRUE(log.contains(row.line)) << log.joined();
        ASSERT_EQ(results.size(), 1u);
        // An empty message stands for success. In the "no browser" row the opener was called but
        // returned false, so the message is set and `opened` has to be false.
        EXPECT_EQ(results[0].opened, row.message.empty());
        EXPECT_EQ(results[0].message, row.message);
        EXPECT_EQ(results[0].address, row.address);
        EXPECT_EQ(results[0].nothingToOpen, row.nothingToOpen);
    }
}

}  // namespace
}  // namespace vt
