/*
 * Checks the texts and identity of an account error, then two observable state objects that belong
 * to the main thread. The fixture runs a main-thread loop of its own: state is built and read
 * through it, while worker threads call the setters directly. Observers append to plain vectors
 * without a lock, so each worker is joined before its results are compared.
 */
#include "triage/AgentError.h"
#include "triage/CleanupState.h"
#include "triage/MonitoringState.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vt {
namespace {

using Status = MonitoringState::Status;

TEST(AgentErrorTest, AccountNotFoundNamesTheUpperCaseUuidAndNothingElse) {
    // Parsed from lower case, so the capitals expected below can only come from the formatting.
    const UUID id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const AgentError e = AgentError::accountNotFound(id);
    EXPECT_EQ(e.localizedDescription(), "Account not found: E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(e.kind(), AgentError::Kind::accountNotFound);
    EXPECT_EQ(e.accountId(), id);
    EXPECT_EQ(localizedDescriptionOf(e), e.localizedDescription());
    EXPECT_EQ(describe(e), "AgentError.accountNotFound(E621E1F8-C36C-495A-93FC-0C247A3E6E5F)");
}

class MainThreadStateTest : public ::testing::Test {
protected:
    // Creates the object on the main thread, as the UI does, and hands it back.
    template <class T>
    std::unique_ptr<T> makeOnMain() {
        // Declared outside the lambda, which fills it by reference; that is sound because
        // invokeAndWait returns only once the lambda has run.
        std::unique_ptr<T> object;
        main.invokeAndWait([&] { object = std::make_unique<T>(main); });
        return object;
    }
    template <class F>
    auto onMain(F f) {
        // Value-initialized first and assigned later, so `f` must return a default-constructible,
        // assignable value; a lambda returning void does not compile here.
        decltype(f()) result{};
        main.invokeAndWait([&] { result = f(); });
        return result;
    }
    LoopMainThread main;
};

TEST_F(MainThreadStateTest, NewStatesStartDisconnectedAndAtZero) {
    auto monitoring = makeOnMain<MonitoringState>();
    auto cleanup = makeOnMain<CleanupState>();
    EXPECT_EQ(onMain([&] { return monitoring->status(); }), Status::disconnected());
    EXPECT_FALSE(onMain([&] { return cleanup->isRunning(); }));
    EXPECT_EQ(onMain([&] {
                  return std::vector<int>{cleanup->processed(), cleanup->total(), cleanup->archived(), cleanup->errors()};
              }),
              (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(MainThreadStateTest, StatusSetFromAWorkerChangesOnTheMainThreadAndNotifiesOnChangeOnly) {
    auto state = makeOnMain<MonitoringState>();
    std::vector<Status> seen;
    bool allOnMain = true;
    // Declared after the variables its observer captures, so the token is destroyed before them.
    auto token = onMain([&] {
        return state->observe([&](const Status& s) {
            allOnMain = allOnMain && main.isMainThread();
            seen.push_back(s);
        });
    });

    std::thread worker([&] {
        state->setStatus(Status::reconnecting(1));
        state->setStatus(Status::reconnecting(1));  // same value: no notification
        // The attempt number is part of the comparison: 1 to 2 notifies although both are
        // reconnecting. Five calls thus give four entries in `seen`.
        state->setStatus(Status::reconnecting(2));
        state->setStatus(Status::authError("Invalid credentials"));
        state->setStatus(Status::connected());
    });
    worker.join();

    // setStatus returns after the change: the worker's last value is visible at once.
    EXPECT_EQ(onMain([&] { return state->status(); }), Status::connected());
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(seen, (std::vector<Status>{Status::reconnecting(1), Status::reconnecting(2),
                                         Status::authError("Invalid credentials"), Status::connected()}));

    token.reset();
    state->setStatus(Status::reconnecting(5));
    // Lets a notification still queued on the loop run before the count is checked; without it a
    // late one could go unnoticed.
    main.drain();
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(MainThreadStateTest, CleanupCountersReportWhichPropertyChanged) {
    auto state = makeOnMain<CleanupState>();
    std::vector<CleanupState::Property> changes;
    auto token = onMain([&] { return state->observe([&](const CleanupState::Property& p) { changes.push_back(p); }); });

    std::thread worker([&] {
        state->setIsRunning(true);
        state->setTotal(3);
        state->setProcessed(1);
        state->setArchived(1);
        // Compared with the counter's own current value, not with the last change, which was to
        // archived. Seven calls therefore give six notifications.
        state->setProcessed(1);  // unchanged
        state->setErrors(2);
        state->setIsRunning(false);
    });
    worker.join();

    using P = CleanupState::Property;
    EXPECT_EQ(changes, (std::vector<P>{P::isRunning, P::total, P::processed, P::archived, P::errors, P::isRunning}));
    // Stopping the run leaves the counters as they were.
    EXPECT_EQ(onMain([&] {
                  return std::vector<int>{state->processed(), state->total(), state->archived(), state->errors()};
              }),
              (std::vector<int>{1, 3, 1, 2}));
}

}  // namespace
}  // namespace vt
