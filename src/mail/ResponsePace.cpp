/*
 * Keeps the time of the last arrival and of the last progress step, from which giveUp derives the
 * earlier of two deadlines.
 */
#include "mail/ResponsePace.h"

#include <algorithm>

namespace vt {

ResponsePace::ResponsePace(Rule rule, Clock::time_point awaitedFrom) : rule_(rule), lastArrival_(awaitedFrom) {}

void ResponsePace::await(Clock::time_point at) {
    lastArrival_ = at;
    begun_ = false;
    stepBytes_ = 0;
}

void ResponsePace::received(std::uint64_t bytes, Clock::time_point at) {
    if (bytes == 0) return;
    lastArrival_ = std::max(lastArrival_, at);
    if (!begun_) {
        begun_ = true;
        stepFrom_ = at;
        stepBytes_ = 0;
    }
    if (rule_.leastBytes == 0) return;
    stepBytes_ += bytes;
    if (stepBytes_ >= rule_.leastBytes) {
        // Surplus bytes are not carried over: 3000 bytes at once against a minimum of 1024 make
        // one step.
        stepFrom_ = at;
        stepBytes_ = 0;
    }
}

ResponsePace::GiveUp ResponsePace::giveUp() const {
    const GiveUp silent{lastArrival_ + rule_.window, Fault::silence, 0};
    if (!begun_ || rule_.leastBytes == 0) return silent;
    const Clock::time_point slowAt = stepFrom_ + rule_.window;
    // A tie counts as silence, as when the latest arrival itself made the step.
    if (slowAt < silent.at) return GiveUp{slowAt, Fault::slowness, stepBytes_};
    return silent;
}

}  // namespace vt
