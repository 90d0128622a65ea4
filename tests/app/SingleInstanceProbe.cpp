// A process that starts the way the application does as far as its single instance goes: it
// exits with status 0 when another instance runs, and otherwise prints "primary", then one line
// "open-settings" per request of a later start, until it is stopped by a signal.
#include "app/SingleInstance.h"
#include "platform/MainThread.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    vt::SingleInstance instance{std::filesystem::path(argv[1])};
    if (instance.acquire() == vt::SingleInstance::Role::secondary) return 0;
    vt::LoopMainThread mainThread;
    if (!instance.listen(mainThread, [] { std::printf("open-settings\n"); std::fflush(stdout); })) return 3;
    std::printf("primary\n");
    std::fflush(stdout);
    while (true) ::pause();
}
