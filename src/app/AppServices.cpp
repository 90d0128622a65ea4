#include "app/AppServices.h"

#include "app/AppShell.h"

namespace vt {

AppServices::~AppServices() = default;
AppShell::~AppShell() = default;

}  // namespace vt
