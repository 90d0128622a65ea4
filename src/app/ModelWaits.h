#pragma once

#include "platform/Uuid.h"

#include <cstddef>
#include <functional>
#include <map>
#include <set>

namespace vt {

// The accounts whose start from the settings is waiting for the model file. Held by the
// application rather than by a tab, so that a tab opened while a wait goes on shows it too and
// learns when it ends. An account started twice waits until both starts are past. Main thread
// only.
class ModelWaits {
public:
    using Listener = std::function<void(const UUID& accountId)>;

    void begin(const UUID& accountId);
    void end(const UUID& accountId);
    bool contains(const UUID& accountId) const { return waiting_.contains(accountId); }

    // The listener hears of every begin and end, with the account; unlisten(the returned key)
    // ends that (a listener may end its own from within the call).
    std::size_t listen(Listener listener);
    void unlisten(std::size_t key) { listeners_.erase(key); }

private:
    void changed(const UUID& accountId);

    std::multiset<UUID> waiting_;
    std::map<std::size_t, Listener> listeners_;
    std::size_t nextKey_ = 0;
};

}  // namespace vt
