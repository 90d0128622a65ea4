/*
 * Reads the account's identifier from whichever case is held; every case names it accountId.
 */
#include "triage/TriageEvent.h"

namespace vt {

UUID TriageEvent::accountId() const {
    return std::visit([](const auto& c) { return c.accountId; }, value_);
}

}  // namespace vt
