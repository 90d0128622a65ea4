#pragma once

#include "platform/Uuid.h"
#include "triage/ArchiveFolderMissing.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace vt {

// When an account's server is next asked for an archive folder once it refused to make one.
//
// A refused CREATE (ArchiveFolderMissing) is remembered per account. Until the next ask is due, a
// move on a connection that knows no archive folder sends nothing for the folder (neither the LIST
// that would find one made meanwhile nor the CREATE) and fails at once with the refusal
// remembered: a catch-up of fifty newsletters, or the first-run window's trial of as many, asks
// once. The pause before the next ask doubles with every refusal in a row, from
// kFirstPauseSeconds up to kLongestPauseSeconds, and then stays there; so it does with every ask
// that was due and was put off (putOff(): a round of the monitor loop that ended with the folder
// still missing, whatever ended it). A move that works, and a new start of the account's
// monitoring (the user's Reconnect among them), forget the refusal, so that the next move asks at
// once.
//
// An actor: every method is safe from any thread.
class ArchiveFolderAsks {
public:
    static constexpr double kFirstPauseSeconds = 60;
    static constexpr double kLongestPauseSeconds = 3600;

    // `now`: seconds on a monotonic clock (the agent's sleeper).
    explicit ArchiveFolderAsks(std::function<double()> now);

    // The refusal remembered for the account while its next ask is not due; nullopt when the
    // server may be asked now.
    std::optional<ArchiveFolderMissing> inForce(const UUID& accountId) const;
    // The seconds until the account's next ask is due (0 once it is); nullopt when no refusal is
    // remembered.
    std::optional<double> dueIn(const UUID& accountId) const;
    // The server refused to make the account's archive folder just now.
    void refused(const UUID& accountId, const ArchiveFolderMissing& refusal);
    // The account's next ask, due now, did not come to a folder (it was refused for the moment, or
    // never sent): it is put off as after one more refusal, the refusal remembered kept. Nothing
    // when no refusal is remembered or the next ask is not due.
    void putOff(const UUID& accountId);
    // The account has an archive folder, or starts afresh: the next move asks at once.
    void forget(const UUID& accountId);

    // The pause after `refusals` refusals in a row (at least 1).
    static double pauseAfter(int refusals);

private:
    struct Refusal {
        ArchiveFolderMissing error;
        int count = 0;
        double askAgainAt = 0;
    };

    const std::function<double()> now_;
    mutable std::mutex mutex_;
    std::map<UUID, Refusal> refusals_;
};

}  // namespace vt
