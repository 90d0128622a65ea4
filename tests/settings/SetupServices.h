#pragma once

// The services an account save needs, without a server: the Qt main thread, an account store
// over a defaults file of its own, and a port on loopback where nothing listens, so that a save
// that is tried fails at once with "Connection failed: ".

#include "accounts/AccountManager.h"
#include "app/QtMainThread.h"
#include "app/QtTestLoop.h"
#include "app/TestAppServices.h"
#include "fixtures/TestSupport.h"
#include "platform/Defaults.h"

#include <QString>

#include <cstdint>

namespace vt::test {

struct SetupServices {
    QCoreApplication& app = qtApplication();  // before the main thread takes it
    TempDir dir{"setup"};
    AccountManager accounts{&Defaults::forFile(dir / "suite.json")};
    QtMainThread mainThread;
    TestAppServices services{{.mainThread = &mainThread, .accountManager = &accounts}};
    std::uint16_t closedPort = freeTcpPort();

    QString closedPortText() const { return QString::number(closedPort); }
};

}  // namespace vt::test
