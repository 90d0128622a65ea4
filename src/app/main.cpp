/*
 * Prints the application's version line to standard output and exits with 0.
 */
#include "app/ApplicationInfo.h"

#include <cstdio>

int main() {
    std::printf("%s\n", vt::applicationVersionLine().c_str());
    return 0;
}
