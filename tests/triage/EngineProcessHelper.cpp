// A triage agent in a process of its own, for the tests that kill the engine at a chosen moment.
// It runs in the test's environment (HOME and XDG folders, Secret Service bus, trusted CA), over
// the test's defaults file, monitors one account and archives every message it is asked about;
// the on-archived callback, which runs between the move and the log write, kills the process.
//
//   triage_engine_helper <defaults file> <account UUID>
#include "ScriptedDecisionMaker.h"

#include "accounts/AccountManager.h"
#include "platform/Defaults.h"
#include "platform/MainThread.h"
#include "records/ProcessingLogManager.h"
#include "triage/EmailTriageAgent.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

int main(int argc, char** argv) {
    using namespace vt;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <defaults file> <account UUID>\n", argv[0]);
        return 2;
    }
    const auto accountId = UUID::parse(argv[2]);
    if (!accountId) return 2;
    try {
        Defaults& defaults = Defaults::forFile(argv[1]);
        AccountManager accounts(&defaults);
        LoopMainThread mainThread;
        auto decisions = std::make_shared<test::ScriptedDecisionMaker>();
        decisions->setFallback(test::ScriptedDecisionMaker::returning(test::ScriptedDecisionMaker::archive("Promotion")));
        EmailTriageAgent::Options options;
        options.mainThread = &mainThread;
        options.defaults = &defaults;
        EmailTriageAgent agent(
            accounts, decisions, std::make_shared<ProcessingLogManager>(),
            [] { return PromptInputs{"Archive promotions.", "You sort e-mail."}; },
            [] { ::kill(::getpid(), SIGKILL); }, options);
        agent.startMonitoring(*accountId);
        // Nothing but the kill ends a good run.
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "helper failed: %s\n", describe(e).c_str());
        return 1;
    }
    return 3;
}
