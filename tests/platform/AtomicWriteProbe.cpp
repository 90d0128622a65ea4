// A process that writes and sweeps the way the application does, for tests that change its
// surroundings from outside (a flock of another file system's kind, loaded with LD_PRELOAD):
//   probe lock FILE          an exclusive flock on FILE opened for reading: prints "locked" or
//                            the errno's name
//   probe write FILE TEXT    writeFileAtomically; prints the FileError's text on failure
//   probe sweep FILE         removeAbandonedTemporaryFiles; prints how many it removed
// Exits with 0 when the step succeeded, 1 when it failed, 2 when used wrongly.
#include "platform/FileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string step = argv[1];
    const std::filesystem::path file = argv[2];
    if (step == "lock") {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        std::printf("%s\n", locked ? "locked" : strerrorname_np(errno));
        return locked ? 0 : 1;
    }
    if (step == "write" && argc == 4) {
        try {
            vt::writeFileAtomically(file, argv[3]);
            return 0;
        } catch (const vt::FileError& e) {
            std::printf("%s\n", e.localizedDescription().c_str());
            return 1;
        }
    }
    if (step == "sweep") {
        std::printf("%zu\n", vt::removeAbandonedTemporaryFiles(file));
        return 0;
    }
    return 2;
}
