#pragma once

#include "platform/Dates.h"

#include <cstdint>

namespace vt {

// A new-mail notice seen while a mailbox is watched with IDLE.
struct NewEmailEvent {
    // The mailbox's message count as the server reported it in its EXISTS notice; not the number
    // of new messages.
    std::uint32_t messageCount = 0;
    // When the notice was received.
    Date timestamp{};
};

}  // namespace vt
