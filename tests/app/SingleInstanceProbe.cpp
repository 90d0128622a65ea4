// A process that starts the way the application does as far as its single instance goes: it
// exits with status 0 when another instance runs, and otherwise prints "primary", then one line
// "open-settings" per request of a later start, until it is stopped by a signal.
// With "--quit-after-ms N", SIGTERM begins a quit as the application's does: it stops listening,
// prints "quitting", and ends N milliseconds later (the monitors logging out).
#include "app/SingleInstance.h"
#include "platform/MainThread.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--quit-after-ms") == 0)) return 2;
    const bool quitsSlowly = argc == 4;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (quitsSlowly) pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread starts

    vt::SingleInstance instance{std::filesystem::path(argv[1])};
    if (instance.acquire() == vt::SingleInstance::Role::secondary) return 0;
    vt::LoopMainThread mainThread;
    if (!instance.listen(mainThread, [] { std::printf("open-settings\n"); std::fflush(stdout); })) return 3;
    std::printf("primary\n");
    std::fflush(stdout);
    if (!quitsSlowly)
        while (true) ::pause();
    int received = 0;
    sigwait(&term, &received);
    instance.stopListening();
    std::printf("quitting\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
    return 0;
}
