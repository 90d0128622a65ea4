// The rules of the messages the server refuses to fetch, or whose text or summary the link gives
// up, round by round as the monitor loop reports them: which refusals cut a round, which refusals
// and give-ups count, which hung messages are lone, what the loop still has to ask for, and when a
// message is recorded as failed.
#include "triage/PutOffMessages.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vt {
namespace {
namespace put_off_messages {

using Fetch = PutOffMessages::Fetch;
using Probe = PutOffMessages::Probe;

// One thing the loop tells of a round.
struct Step {
    enum class What { answered, served, refusedSummary, refusedBody, gaveUp, gaveUpSummary, through } what;
    std::uint32_t uid = 0;
    std::uint32_t last = 0;             // answered: the end of the range (0: the UID alone)
    bool cuts = false;                  // refused: whether the refusal is expected to cut the round
    std::vector<std::uint32_t> held{};  // answered: the UIDs whose summaries the answer held
};

Step answered(std::uint32_t first, std::uint32_t last = 0, std::vector<std::uint32_t> held = {}) {
    return {Step::What::answered, first, last, false, std::move(held)};
}
Step served(std::uint32_t uid) { return {Step::What::served, uid}; }
Step refusedSummary(std::uint32_t uid, bool cuts = false) { return {Step::What::refusedSummary, uid, 0, cuts}; }
Step refusedBody(std::uint32_t uid, bool cuts = false) { return {Step::What::refusedBody, uid, 0, cuts}; }
Step gaveUp(std::uint32_t uid) { return {Step::What::gaveUp, uid}; }
Step gaveUpSummary(std::uint32_t uid) { return {Step::What::gaveUpSummary, uid}; }
Step through(std::uint32_t uid) { return {Step::What::through, uid}; }

// A round at `at` seconds on the loop's clock and what it leads to: the probe the loop is asked to
// make (answered by `probeAnswers`), the messages due to be recorded, the put-off messages after it
// with their counted refusals and give-ups, those of them that are hung, and those of them that are
// lone.
struct Round {
    double at = 0;
    std::vector<Step> steps;
    std::optional<Probe> probe;
    std::vector<Step> probeAnswers;
    std::vector<std::uint32_t> due;
    std::map<std::uint32_t, int> putOff;
    std::vector<std::uint32_t> hung = {};
    std::vector<std::uint32_t> lone = {};
};

struct Case {
    const char* name;
    std::vector<Round> rounds;
};

// The retry round of the put-off UID 10 on a quiet inbox: its summary is given, its body refused,
// and the loop is asked for another body, which the server gives (UID 9's) or refuses.
Round quietRetry(double at, bool bodyServed, std::map<std::uint32_t, int> putOff, std::vector<std::uint32_t> due = {}) {
    Round round{at, {answered(10), refusedBody(10)}, Probe{10, Fetch::body}, {answered(1, 9)}, std::move(due), std::move(putOff)};
    if (bodyServed) round.probeAnswers.push_back(served(9));
    return round;
}

TEST(PutOffMessagesTest, RoundsAndWhatEachLeadsTo) {
    const std::vector<Case> cases = {
        {"two bodies refused every time hold back no new mail and are recorded after ten minutes",
         {
             // The catch-up: two refusals in a row of UIDs not put off before cut it; neither counts.
             {0, {answered(10, 13), served(10), through(10), refusedBody(11), refusedBody(13, true)}, {}, {}, {}, {{11, 0}, {13, 0}}},
             // Put off, their refusals cut nothing: the new UID 14 is decided in the same round.
             {2,
              {answered(14), answered(11), answered(13), refusedBody(11), refusedBody(13), served(14), through(14)},
              {}, {}, {}, {{11, 1}, {13, 1}}},
             {62, {answered(11), answered(13), refusedBody(11), refusedBody(13)}, Probe{11, Fetch::body}, {answered(1, 10), served(10)},
              {}, {{11, 2}, {13, 2}}},
             {602, {answered(11), answered(13), refusedBody(11), refusedBody(13)}, Probe{11, Fetch::body},
              {answered(1, 10), served(10)}, {11, 13}, {}},
         }},
        {"one body refused on a quiet inbox is recorded after ten minutes",
         {quietRetry(0, true, {{10, 1}}), quietRetry(2, true, {{10, 2}}), quietRetry(599, true, {{10, 3}}),
          quietRetry(600, true, {}, {10})}},
        {"a server that refuses every body fails no message",
         {quietRetry(0, false, {{10, 0}}), quietRetry(300, false, {{10, 0}}), quietRetry(600, false, {{10, 0}}),
          quietRetry(900, false, {{10, 0}})}},
        {"only a body of another message weighs a refused body",
         {{0, {answered(10), answered(11), refusedBody(10), refusedBody(11, true)}, {}, {}, {}, {{10, 0}, {11, 0}}},
          // The server served UID 10's body, which says nothing about 10 but counts for 11.
          {2, {answered(10), answered(11), served(10), through(10), refusedBody(11)}, {}, {}, {}, {{11, 1}}}}},
        {"an answer to its summary alone leaves its count",
         {quietRetry(0, true, {{10, 1}}),
          {300, {answered(10), refusedBody(10)}, Probe{10, Fetch::body}, {answered(1, 9)}, {}, {{10, 1}}},
          quietRetry(301, true, {{10, 2}}), quietRetry(601, true, {}, {10})}},
        {"three refusals over less than ten minutes, or ten minutes with two, are not enough",
         {quietRetry(0, true, {{10, 1}}), quietRetry(700, true, {{10, 2}}), quietRetry(701, true, {}, {10}),
          quietRetry(800, true, {{10, 1}}), quietRetry(801, true, {{10, 2}}), quietRetry(802, true, {{10, 3}})}},
        {"its triage forgets its count",
         {quietRetry(0, true, {{10, 1}}), quietRetry(300, true, {{10, 2}}),
          {301, {answered(10), served(10), through(10)}, {}, {}, {}, {}},
          quietRetry(600, true, {{10, 1}})}},
        {"a refused summary counts when the server answers for another UID",
         {{0, {refusedSummary(5), answered(6), served(6), through(6)}, {}, {}, {}, {{5, 1}}},
          // Nothing else asked for: a neighbour's summary is asked for, and answers.
          {60, {refusedSummary(5)}, Probe{5, Fetch::summary}, {answered(4)}, {}, {{5, 2}}},
          {600, {refusedSummary(5)}, Probe{5, Fetch::summary}, {answered(4)}, {5}, {}}}},
        {"the refusals that cut a round never count, whatever follows",
         {{0, {refusedSummary(5), refusedSummary(6, true), served(3)}, {}, {}, {}, {{5, 0}, {6, 0}}},
          {2, {answered(5), answered(6), refusedBody(5), refusedBody(6), served(7), through(7)}, {}, {}, {}, {{5, 1}, {6, 1}}}}},
        {"an answer between two refusals keeps the round going",
         {{0, {answered(10, 12), refusedBody(10), served(11), through(11), refusedBody(12)}, {}, {}, {}, {{10, 1}, {12, 1}}}}},
        {"a put-off message gone from the mailbox is forgotten",
         {quietRetry(0, true, {{10, 1}}), {60, {answered(10), through(10)}, {}, {}, {}, {}}}},
        // UID 5's text stops coming on every connection; the loop ends no round that lost the
        // connection, so the next round's bodies weigh the give-up.
        {"a text given up on every connection while other bodies come is recorded after ten minutes",
         {{0, {answered(5, 6), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}},
          // The next connection's catch-up decides UID 6: the give-up counts.
          {2, {answered(6), answered(5), served(6), through(6)}, {}, {}, {}, {{5, 1}}, {5}},
          {4, {answered(5), gaveUp(5)}, {}, {}, {}, {{5, 1}}, {5}},
          // No body since: the loop had UID 4's served before it asked again.
          {10, {answered(5), served(4), gaveUp(5)}, {}, {}, {}, {{5, 2}}, {5}},
          {601, {answered(5), served(4), gaveUp(5)}, {}, {}, {}, {{5, 3}}, {5}},
          {700, {answered(5), served(4)}, {}, {}, {5}, {}}}},
        {"a text given up once is forgotten once it comes",
         {{0, {answered(5), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}},
          {2, {answered(5), served(4), served(5), through(5)}, {}, {}, {}, {}}}},
        // Nothing shows that the server serves other messages until UID 4's body comes: lone.
        {"give-ups with no other body between them count for nothing, and make the message lone",
         {{0, {answered(5), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}},
          {300, {answered(5), answered(1, 4), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}, {5}},
          {900, {answered(5), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}, {5}},
          {901, {answered(5), served(4)}, {}, {}, {}, {{5, 1}}, {5}}}},
        {"a body served before the give-up does not weigh it",
         {{0, {answered(4, 5), served(4), through(4), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}}}},
        {"refusals and give-ups of one message count together",
         {{0, {answered(5), gaveUp(5)}, {}, {}, {}, {{5, 0}}, {5}},
          // The server served UID 4's body, then refused UID 5's: hung no more.
          {2, {answered(5), served(4), refusedBody(5)}, {}, {}, {}, {{5, 2}}},
          {602, {answered(5), served(4), refusedBody(5)}, {}, {}, {5}, {}}}},
        // UID 2's summary stops coming on every connection, alone; the next connection's summaries
        // of other messages weigh each give-up, as a body would.
        {"a summary given up on every connection while other summaries come is recorded after ten minutes",
         {{0, {answered(1, 1, {1}), gaveUpSummary(2)}, {}, {}, {}, {{2, 0}}, {2}},
          {2, {answered(1, 1, {1}), answered(3, 4, {3, 4}), served(1), through(1)}, {}, {}, {}, {{2, 1}}, {2}},
          {4, {gaveUpSummary(2)}, {}, {}, {}, {{2, 1}}, {2}},
          {10, {answered(3, 12, {4}), gaveUpSummary(2)}, {}, {}, {}, {{2, 2}}, {2}},
          {601, {answered(3, 12, {4}), gaveUpSummary(2)}, {}, {}, {}, {{2, 3}}, {2}},
          {700, {answered(3, 12, {4})}, {}, {}, {2}, {}}}},
        {"only an answer that holds another message, or another body, weighs a summary given up",
         {{0, {gaveUpSummary(2)}, {}, {}, {}, {{2, 0}}, {2}},
          {300, {answered(1), answered(3, 12)}, {}, {}, {}, {{2, 0}}, {2}},
          {301, {gaveUpSummary(2)}, {}, {}, {}, {{2, 0}}, {2}, {2}},
          {302, {answered(3, 12, {12})}, {}, {}, {}, {{2, 1}}, {2}},
          {303, {gaveUpSummary(2)}, {}, {}, {}, {{2, 1}}, {2}},
          {304, {served(7)}, {}, {}, {}, {{2, 2}}, {2}}}},
        {"a summary given up ends its hang once it comes, and its triage forgets it",
         {{0, {gaveUpSummary(2)}, {}, {}, {}, {{2, 0}}, {2}},
          {2, {answered(2, 2, {2})}, {}, {}, {}, {{2, 0}}},
          {3, {answered(2, 2, {2}), served(2), through(2)}, {}, {}, {}, {}}}},
        {"a summary given up and then refused is hung no more and counts as refused",
         {{0, {answered(1, 1, {1}), gaveUpSummary(2)}, {}, {}, {}, {{2, 0}}, {2}},
          {2, {answered(1, 1, {1}), refusedSummary(2)}, {}, {}, {}, {{2, 2}}}}},
        {"a lone message and one that is not: not only lone ones are put off",
         {{0, {gaveUp(5), gaveUpSummary(8)}, {}, {}, {}, {{5, 0}, {8, 0}}, {5, 8}},
          {2, {gaveUp(5)}, {}, {}, {}, {{5, 0}, {8, 0}}, {5, 8}, {5}},
          {4, {gaveUpSummary(8)}, {}, {}, {}, {{5, 0}, {8, 0}}, {5, 8}, {5, 8}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double now = 0;
        PutOffMessages putOff([&now] { return now; });
        for (std::size_t index = 0; index < c.rounds.size(); ++index) {
            const Round& round = c.rounds[index];
            SCOPED_TRACE("round " + std::to_string(index));
            now = round.at;
            putOff.beginRound();
            const auto apply = [&](const std::vector<Step>& steps) {
                for (const Step& step : steps) {
                    const auto refusal = std::make_exception_ptr(std::runtime_error("refused " + std::to_string(step.uid)));
                    switch (step.what) {
                        case Step::What::answered: {
                            std::vector<MessageSummary> held;
                            for (std::uint32_t uid : step.held) {
                                held.emplace_back();
                                held.back().uid = uid;
                            }
                            putOff.answered(UidRange{step.uid, step.last ? step.last : step.uid}, held);
                            break;
                        }
                        case Step::What::served: putOff.served(step.uid); break;
                        case Step::What::through: putOff.through(step.uid); break;
                        case Step::What::gaveUp: {
                            MessageSummary summary;
                            summary.uid = step.uid;
                            putOff.gaveUp(step.uid, Fetch::body,
                                          std::make_exception_ptr(std::runtime_error("gave up " + std::to_string(step.uid))), summary);
                            break;
                        }
                        case Step::What::gaveUpSummary:
                            putOff.gaveUp(step.uid, Fetch::summary,
                                          std::make_exception_ptr(std::runtime_error("gave up " + std::to_string(step.uid))));
                            break;
                        case Step::What::refusedSummary:
                        case Step::What::refusedBody: {
                            const Fetch fetch = step.what == Step::What::refusedBody ? Fetch::body : Fetch::summary;
                            EXPECT_EQ(putOff.refused(step.uid, fetch, refusal), step.cuts) << "UID " << step.uid;
                            break;
                        }
                    }
                }
            };
            apply(round.steps);
            EXPECT_EQ(putOff.probe(), round.probe);
            apply(round.probeAnswers);
            std::vector<std::uint32_t> due;
            for (const PutOffMessages::Due& d : putOff.endRound()) {
                due.push_back(d.uid);
                EXPECT_GE(d.refusals, PutOffMessages::kRefusalsBeforeFailure);
                EXPECT_GE(d.seconds, PutOffMessages::kRefusedForSeconds);
                try {
                    std::rethrow_exception(d.error);
                } catch (const std::exception& e) {
                    EXPECT_EQ(std::string(e.what()), (d.givenUp ? "gave up " : "refused ") + std::to_string(d.uid));
                }
            }
            EXPECT_EQ(due, round.due);
            std::map<std::uint32_t, int> left;
            for (std::uint32_t uid : putOff.uids()) left[uid] = putOff.refusals(uid);
            EXPECT_EQ(left, round.putOff);
            std::vector<std::uint32_t> hung;
            std::vector<std::uint32_t> lone;
            for (std::uint32_t uid : putOff.uids()) {
                if (putOff.hung(uid)) hung.push_back(uid);
                if (putOff.lone(uid)) lone.push_back(uid);
            }
            EXPECT_EQ(hung, round.hung);
            EXPECT_EQ(lone, round.lone);
            EXPECT_EQ(putOff.onlyLone(), !round.putOff.empty() && lone.size() == round.putOff.size());
            EXPECT_EQ(putOff.first(), round.putOff.empty() ? std::nullopt : std::optional(round.putOff.begin()->first));
        }
    }
}

// The summary a refused body came with is what its failed entry is made of, even when a later
// round refused its summary too; a renumbering forgets every UID.
TEST(PutOffMessagesTest, KeepsTheLastSummaryGivenAndForgetsEverythingOnARenumbering) {
    double now = 0;
    PutOffMessages putOff([&now] { return now; });
    MessageSummary summary;
    summary.uid = 10;
    summary.subject = "Invoice";
    const auto refusal = std::make_exception_ptr(std::runtime_error("refused"));
    for (double at : {0.0, 300.0, 600.0}) {
        now = at;
        putOff.beginRound();
        if (at == 0)
            putOff.refused(10, Fetch::body, refusal, summary);
        else
            putOff.refused(10, Fetch::summary, refusal);
        putOff.answered(UidRange{11, 11});
        putOff.served(11);
        const auto due = putOff.endRound();
        if (at < 600) {
            EXPECT_TRUE(due.empty());
            continue;
        }
        ASSERT_EQ(due.size(), 1u);
        ASSERT_TRUE(due[0].summary);
        EXPECT_EQ(due[0].summary->subject, "Invoice");
        EXPECT_EQ(due[0].refusals, 3);
        EXPECT_EQ(due[0].seconds, 600);
    }

    putOff.beginRound();
    putOff.refused(20, Fetch::body, refusal);
    EXPECT_EQ(putOff.firstAbove(10), 20u);
    EXPECT_EQ(putOff.firstAbove(20), std::nullopt);
    putOff.clear();
    EXPECT_TRUE(putOff.empty());
    EXPECT_EQ(putOff.probe(), std::nullopt);
    EXPECT_TRUE(putOff.endRound().empty());
}

}  // namespace put_off_messages
}  // namespace
}  // namespace vt
