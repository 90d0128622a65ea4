#pragma once

#include <chrono>

namespace vt {

// How an IDLE watch keeps itself alive.
struct IdleSettings {
    // IDLE is ended (DONE) and issued again this often, inside the 29 minutes servers allow.
    std::chrono::milliseconds renewalInterval{285'000};
    // On a server without the IDLE capability the watch polls with NOOP this often instead.
    std::chrono::milliseconds noopInterval{300'000};
    // After each renewal's DONE, optionally send one NOOP (after the delay) to flush notices
    // that some servers hold back while idling.
    bool postIdleNoopEnabled = false;
    std::chrono::milliseconds postIdleNoopDelay{500};
    // How long the server may take to complete IDLE after DONE before the watch is given up.
    std::chrono::milliseconds doneTimeout{15'000};
    // Reconnection settings for callers that rebuild a watch; the library itself never
    // reconnects: a dropped watch ends its event sequence and the caller decides.
    std::chrono::milliseconds reconnectBaseDelay{1'000};
    std::chrono::milliseconds reconnectMaxDelay{120'000};
    double reconnectJitterFactor = 0.2;
};

}  // namespace vt
