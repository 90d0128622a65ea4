#pragma once

#include "EngineHarness.h"

#include "fixtures/ScriptedImapPeer.h"
#include "fixtures/TestSupport.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::test {

// The peer's side of the scripts for PeerWorld's account: the greeting, the login, the LIST of
// INBOX and Archive, and the start of IDLE on INBOX (`exists` messages, UIDNEXT `uidNext`).
inline const std::string kGreeting = "S: * OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] ready\n";
inline const std::string kLogin =
    "C: $ LOGIN \"dana\" \"pw\"\n"
    "S: $ OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ MOVE UIDPLUS] Logged in\n";
inline const std::string kList =
    "C: $ LIST \"\" \"*\"\n"
    "S: * LIST (\\HasNoChildren) \"/\" \"INBOX\"\n"
    "S: * LIST (\\HasNoChildren \\Archive) \"/\" \"Archive\"\n"
    "S: $ OK List done\n";

// The SELECT of INBOX, answered: `exists` messages, UIDNEXT `uidNext`, UIDVALIDITY `validity`.
inline std::string selectInbox(int uidNext, int exists, int validity = 7) {
    return "C: $ SELECT \"INBOX\"\n"
           "S: * " + std::to_string(exists) + " EXISTS\n"
           "S: * OK [UIDVALIDITY " + std::to_string(validity) + "] UIDs valid\n"
           "S: * OK [UIDNEXT " + std::to_string(uidNext) + "] Predicted next UID\n"
           "S: $ OK [READ-WRITE] Select completed\n";
}

// The LOGOUT with which the client lets a connection go, answered.
inline const std::string kLogout =
    "C: $ LOGOUT\n"
    "S: * BYE Logging out\n"
    "S: $ OK Logout completed\n";

inline std::string idleStart(int uidNext, int exists) {
    return kGreeting + kLogin +
           "C: $ EXAMINE \"INBOX\"\n"
           "S: * " + std::to_string(exists) + " EXISTS\n"
           "S: * OK [UIDNEXT " + std::to_string(uidNext) + "] Predicted next UID\n"
           "S: $ OK [READ-ONLY] Examine completed\n"
           "C: $ IDLE\n"
           "S: + idling\n";
}

// The scripted peer, trusted, and an engine without Dovecot (`options`, its clients' time-outs
// say) with the peer's account "dana", whose last processed UID is `lastProcessedUID`.
struct PeerWorld {
    PeerWorld(std::vector<std::string> scripts, std::uint32_t lastProcessedUID,
              EngineHarness::Options options = withoutDovecot())
        : peer(std::move(scripts)), trust("SSL_CERT_FILE", peer.caCert().string()), h(std::move(options)),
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
