// A process that starts the way the application does as far as its single instance goes: it
// exits with status 0 when another instance runs, and otherwise prints "primary", then one line
// "open-settings" per request of a later start, until it is stopped by a signal.
// With "--quit-slowly", SIGTERM begins a quit as the application's does: it stops listening,
// prints "quitting", and ends only at SIGUSR1 (the monitors logging out meanwhile).
#include "app/SingleInstance.h"
#include "platform/MainThread.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--quit-slowly") == 0)) return 2;
    const bool quitsSlowly = argc == 3;
    sigset_t term, end;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigemptyset(&end);
    sigaddset(&end, SIGUSR1);
    if (quitsSlowly) {
        // Before any thread starts, so that only sigwait takes them.
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        pthread_sigmask(SIG_BLOCK, &end, nullptr);
    }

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
    sigwait(&end, &received);
    return 0;
}
