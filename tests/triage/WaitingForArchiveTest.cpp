// The rules of the wait for an archive folder, as the monitor loop tells them what a round came to:
// what follows for a waiting message from each outcome, and when the next ask for a folder comes.
#include "triage/WaitingForArchive.h"

#include "mail/MailServerError.h"
#include "triage/ArchiveFolderAsks.h"
#include "triage/ArchiveFolderMissing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt {
namespace {
namespace waiting_for_archive {

using Outcome = WaitingForArchive::Outcome;
using Then = WaitingForArchive::Then;

const ArchiveFolderMissing kRefusal("INBOX.Archive",
                                    MailServerError(MailServerError::Kind::createFailed, "[NOPERM] Permission denied"));

// One account's wait on a clock the test moves, with the agent's asks.
struct Wait {
    Wait() : asks([this] { return now; }), waiting(asks, account, [this] { return now; }) {}

    double now = 1000;
    const UUID account = UUID::random();
    ArchiveFolderAsks asks;
    WaitingForArchive waiting;
};

std::string shown(const Then& then) {
    return std::string(then.waitEnds ? "ends" : "stays") + (then.recordFailed ? ", recorded as failed" : "") +
           (then.retry ? ", retry" : "");
}

TEST(WaitingForArchiveTest, WhatFollowsForAWaitingMessageFromEachOutcome) {
    struct Step {
        double after;  // seconds after the step before
        Outcome outcome;
    };
    struct Row {
        const char* name;
        bool refusalRemembered;  // the server refused to make the folder before
        std::vector<Step> steps;  // for one UID; the last one's Then is checked
        Then then;
    };
    const Then stays{}, retry{.retry = true}, ends{.waitEnds = true}, recorded{.waitEnds = true, .recordFailed = true};
    const std::vector<Row> rows = {
        {"the CREATE refused for good", true, {{0, Outcome::askRefusedForGood}}, stays},
        {"the connection lost", true, {{0, Outcome::lost}}, stays},
        {"moved", true, {{0, Outcome::moved}}, ends},
        {"gone from the inbox", true, {{0, Outcome::gone}}, ends},
        {"the record not kept", true, {{0, Outcome::notKept}}, retry},
        {"the move refused for good", true, {{0, Outcome::refusedForGood}}, recorded},
        {"its move refused for the moment", true, {{0, Outcome::refusedForNow}}, retry},
        {"the ask refused for the moment, its timer comes back", true, {{0, Outcome::askRefusedForNow}}, stays},
        {"the ask refused for the moment, no refusal to time it", false, {{0, Outcome::askRefusedForNow}}, retry},
        {"three refusals over ten minutes", true,
         {{0, Outcome::refusedForNow}, {300, Outcome::refusedForNow}, {300, Outcome::refusedForNow}}, recorded},
        {"three refusals within ten minutes", true,
         {{0, Outcome::refusedForNow}, {300, Outcome::refusedForNow}, {299, Outcome::refusedForNow}}, retry},
        {"a fourth refusal, ten minutes after the first", true,
         {{0, Outcome::refusedForNow}, {60, Outcome::refusedForNow}, {60, Outcome::refusedForNow}, {480, Outcome::refusedForNow}},
         recorded},
        {"ten minutes, two refusals", true, {{0, Outcome::refusedForNow}, {900, Outcome::refusedForNow}}, retry},
        {"refusals of the ask and of the move count together", true,
         {{0, Outcome::askRefusedForNow}, {300, Outcome::askRefusedForNow}, {300, Outcome::refusedForNow}}, recorded},
        {"nothing counted for a lost connection", true,
         {{0, Outcome::refusedForNow}, {300, Outcome::lost}, {300, Outcome::refusedForNow}}, retry},
        {"nothing counted for a full data folder", true,
         {{0, Outcome::refusedForNow}, {300, Outcome::notKept}, {300, Outcome::refusedForNow}}, retry},
        {"a move gets the count afresh", true,
         {{0, Outcome::refusedForNow}, {300, Outcome::refusedForNow}, {1, Outcome::moved}, {300, Outcome::refusedForNow}}, retry},
        {"recorded, the count goes with it", true,
         {{0, Outcome::refusedForNow},
          {300, Outcome::refusedForNow},
          {300, Outcome::refusedForNow},
          {1, Outcome::refusedForNow}},
         retry},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Wait w;
        if (row.refusalRemembered) w.asks.refused(w.account, kRefusal);
        Then then;
        for (const Step& step : row.steps) {
            w.now += step.after;
            then = w.waiting.after(7, step.outcome);
        }
        EXPECT_EQ(then, row.then) << shown(then) << ", not " << shown(row.then);
    }

    // Per message: another UID's refusals count for it alone.
    Wait w;
    w.waiting.after(7, Outcome::refusedForNow);
    w.waiting.after(8, Outcome::refusedForNow);
    w.now += 600;
    w.waiting.after(8, Outcome::refusedForNow);
    EXPECT_EQ(w.waiting.after(7, Outcome::refusedForNow), (Then{.retry = true}));
    // A renumbering forgets every count.
    w.waiting.forget();
    w.now += 600;
    EXPECT_EQ(w.waiting.after(8, Outcome::refusedForNow), (Then{.retry = true}));
}

TEST(WaitingForArchiveTest, ARoundThatEndsWithTheFolderStillMissingPutsADueAskOff) {
    struct Row {
        const char* name;
        bool refusalRemembered;
        double elapsed;    // since the refusal (its pause is a minute)
        bool folderKnown;
        bool waiting;
        bool askNow;                    // before the round ends
        std::optional<double> askIn;    // before the round ends
        std::optional<double> askAfter; // once it ended
    };
    const std::vector<Row> rows = {
        {"no refusal remembered", false, 0, false, true, true, std::nullopt, std::nullopt},
        {"the ask not due yet", true, 20, false, true, false, 40, 40},
        {"the ask due, nothing came of it", true, 60, false, true, true, 0, 120},
        {"long after it was due", true, 500, false, true, true, 0, 120},
        {"the folder known", true, 60, true, true, false, std::nullopt, std::nullopt},
        {"nothing waits", true, 60, false, false, true, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Wait w;
        if (row.refusalRemembered) w.asks.refused(w.account, kRefusal);
        w.now += row.elapsed;
        bool asked = false;
        const auto waiting = [&] {
            asked = true;
            return row.waiting;
        };
        EXPECT_EQ(w.waiting.askNow(row.folderKnown), row.askNow);
        EXPECT_EQ(w.waiting.askIn(row.folderKnown, waiting), row.askIn);
        w.waiting.roundEnded(row.folderKnown, waiting);
        EXPECT_EQ(w.waiting.askIn(row.folderKnown, waiting), row.askAfter);
        if (row.folderKnown || !row.refusalRemembered) {
            EXPECT_FALSE(asked) << "the file is read only when it matters";
        }
    }

    // Round after round that asks nothing, the pause doubles up to an hour and stays there; the
    // remembered refusal stands meanwhile.
    Wait w;
    w.asks.refused(w.account, kRefusal);
    const auto waiting = [] { return true; };
    const std::vector<double> pauses = {120, 240, 480, 960, 1920, 3600, 3600};
    for (const double pause : pauses) {
        w.now += *w.waiting.askIn(false, waiting);
        w.waiting.roundEnded(false, waiting);
        EXPECT_EQ(w.waiting.askIn(false, waiting), pause);
        // A round before the next ask is due changes nothing.
        w.now += 1;
        w.waiting.roundEnded(false, waiting);
        EXPECT_EQ(w.waiting.askIn(false, waiting), pause - 1);
        ASSERT_TRUE(w.asks.inForce(w.account));
        EXPECT_EQ(w.asks.inForce(w.account)->refusalText(), kRefusal.refusalText());
    }
}

}  // namespace waiting_for_archive
}  // namespace
}  // namespace vt
