#pragma once

#include "EngineHarness.h"

#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TestSupport.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

// The scripted peer, trusted, and an engine without Dovecot with the peer's account "dana",
// whose last processed UID is `lastProcessedUID`.
struct PeerWorld {
    PeerWorld(std::vector<std::string> scripts, std::uint32_t lastProcessedUID)
        : peer(std::move(scripts)), trust("SSL_CERT_FILE", peer.caCert().string()), h(withoutDovecot()),
          account(h.addAccountAt("127.0.0.1", peer.port(), "dana", "pw", lastProcessedUID)) {}

    static EngineHarness::Options withoutDovecot() {
        EngineHarness::Options options;
        options.dovecot = false;
        return options;
    }

    ScriptedImapPeer peer;
    ScopedEnv trust;
    EngineHarness h;
    EmailAccount account;
};

}  // namespace vt::test
