#include "app/QtTestLoop.h"

namespace vt::test {

QCoreApplication& qtApplication() {
    if (auto* existing = QCoreApplication::instance()) return *existing;
    static int argc = 1;
    static char name[] = "vellumtide-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own globals may be gone by the time static objects are.
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

}  // namespace vt::test
