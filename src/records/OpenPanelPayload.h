#pragma once

#include "records/IdentifyPayload.h"
#include "records/TrackPayload.h"

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace vt {

// What one analytics request carries: an event ("track") or a user description ("identify").
// On the wire: {"type": "track"|"identify", "payload": {...}}.
class OpenPanelPayload {
public:
    static OpenPanelPayload track(TrackPayload payload) { return OpenPanelPayload(std::move(payload)); }
    static OpenPanelPayload identify(IdentifyPayload payload) { return OpenPanelPayload(std::move(payload)); }

    const std::variant<TrackPayload, IdentifyPayload>& value() const { return value_; }
    std::string type() const;

    // Throws vt::Error when a property cannot be held by JSON (a number that is not finite).
    nlohmann::json toJSON() const;
    // The compact UTF-8 request body; bytes that are not UTF-8 are sent as U+FFFD.
    std::string serialized() const;

    bool operator==(const OpenPanelPayload&) const = default;

private:
    explicit OpenPanelPayload(std::variant<TrackPayload, IdentifyPayload> v) : value_(std::move(v)) {}
    std::variant<TrackPayload, IdentifyPayload> value_;
};

}  // namespace vt
