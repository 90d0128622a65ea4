/*
 * Anchors the destructors of two abstract interfaces here and supplies the default beta tester
 * manager.
 */
#include "app/AppServices.h"

#include "app/AppShell.h"
#include "records/BetaTesterManager.h"

namespace vt {

AppServices::~AppServices() = default;

BetaTesterManager& AppServices::betaTesterManager() { return BetaTesterManager::shared(); }
AppShell::~AppShell() = default;

}  // namespace vt
