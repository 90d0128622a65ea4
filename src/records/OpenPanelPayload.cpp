/*
 * Turns the held variant into its JSON envelope and then into text: serialized() dumps toJSON(),
 * which picks the payloadJSON() overload for the alternative held. Optional members without a
 * value are left out, not sent as null.
 */
#include "records/OpenPanelPayload.h"

namespace vt {

namespace {

nlohmann::json payloadJSON(const TrackPayload& p) {
    auto o = nlohmann::json::object();
    o["name"] = p.name;
    if (p.properties) o["properties"] = toJSON(*p.properties);
    if (p.profileId) o["profileId"] = *p.profileId;
    return o;
}

nlohmann::json payloadJSON(const IdentifyPayload& p) {
    auto o = nlohmann::json::object();
    o["profileId"] = p.profileId;
    if (p.firstName) o["firstName"] = *p.firstName;
    if (p.lastName) o["lastName"] = *p.lastName;
    if (p.email) o["email"] = *p.email;
    if (p.properties) o["properties"] = toJSON(*p.properties);
    return o;
}

}  // namespace

std::string OpenPanelPayload::type() const {
    return std::holds_alternative<TrackPayload>(value_) ? "track" : "identify";
}

nlohmann::json OpenPanelPayload::toJSON() const {
    auto payload = std::visit([](const auto& p) { return payloadJSON(p); }, value_);
    return nlohmann::json{{"type", type()}, {"payload", std::move(payload)}};
}

std::string OpenPanelPayload::serialized() const {
    // The replace handler matters: by default dump() throws on bytes that are not UTF-8. An indent
    // of -1 keeps the body on one line.
    return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vt
