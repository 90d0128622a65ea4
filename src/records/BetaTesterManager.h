#pragma once

#include "platform/Defaults.h"
#include "records/AnalyticsManager.h"
#include "records/BetaTesterInfo.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

namespace vt {

// The beta-tester programme: validates a name and an e-mail address, keeps the enrolment in the
// shared defaults ("beta_tester_enrolled", "beta_tester_info") and identifies the user to the
// analytics service once, so that the service links the installation to a person. Leaving removes
// the record and makes analytics anonymous again. Nothing else is sent anywhere.
// Thread-safe.
class BetaTesterManager {
public:
    static constexpr std::string_view kEnrolledKey = "beta_tester_enrolled";
    static constexpr std::string_view kInfoKey = "beta_tester_info";

    // The process-wide manager over the shared defaults and AnalyticsManager::shared().
    static BetaTesterManager& shared();

    // Loads the stored state at once.
    BetaTesterManager(Defaults& defaults, AnalyticsManager& analytics);
    BetaTesterManager(const BetaTesterManager&) = delete;
    BetaTesterManager& operator=(const BetaTesterManager&) = delete;

    bool isEnrolled();
    // Absent when not enrolled or when the stored record cannot be read.
    std::optional<BetaTesterInfo> info();

    // Validates (throws BetaTesterError, nothing changed), stores the record with the texts as
    // given and the current time, then identifies the user to the analytics service and waits for
    // that attempt (at most about 10 seconds; `stop` ends the wait). Whatever becomes of the
    // identification, the enrolment stands. Throws the defaults' error when the record cannot be
    // coded (text that is not UTF-8) or written; nothing is stored then.
    void enroll(std::string_view name, std::string_view email, std::stop_token stop = {});
    // Removes the record, stores false and clears the analytics identity. Never throws.
    void unenroll();
    // Reads the flag and the record from the defaults into the caches; an unreadable record
    // leaves the cached one as it was.
    void loadState();

    // The first failing check decides: trimmed name empty, shorter than 2 or longer than 100
    // characters; trimmed e-mail empty or not of the form local@domain.tld.
    static void validate(std::string_view name, std::string_view email);

private:
    void loadStateLocked();
    void identifyBetaTester(const BetaTesterInfo& info, std::stop_token stop);

    Defaults& defaults_;
    AnalyticsManager& analytics_;
    // Guards the caches and orders the defaults writes of enroll and unenroll; never held while
    // the analytics manager is called.
    std::mutex mutex_;
    std::optional<bool> isEnrolled_;
    std::optional<BetaTesterInfo> info_;
};

}  // namespace vt
