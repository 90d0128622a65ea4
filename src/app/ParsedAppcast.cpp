/*
 * Converts the update feed's versions to and from their cached JSON form. Writing leaves out
 * optional values that are not set; reading takes a missing key and a null alike as not set, but
 * throws DecodingError for a missing required key or a wrong type. The readers hand a path down as
 * they descend, so that an error names the exact place in the document. Unknown keys are ignored.
 */
#include "app/ParsedAppcast.h"

#include "records/DecodingError.h"

namespace vt {

namespace {

// `path` is a ready prefix, empty or ending in a dot: "versions.12." and the key "status" report
// "versions.12.status". The reference returned points into `object` and is good only as long as
// that lives.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(path + key, "is missing");
    return *it;
}

std::string stringAt(const nlohmann::json& value, const std::string& path) {
    if (!value.is_string()) throw DecodingError(path, "is not a string");
    return value.get<std::string>();
}

// A value that is present but neither null nor a string still throws; only absence is forgiven.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return stringAt(*it, path + key);
}

void putOptional(nlohmann::json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

nlohmann::json toJSON(const AppcastVersionInfo& info) {
    nlohmann::json object = {
        {"version", info.version},
        {"shortVersionString", info.shortVersionString},
        {"status", info.status},
    };
    putOptional(object, "statusReason", info.statusReason);
    putOptional(object, "downloadURL", info.downloadURL);
    putOptional(object, "releaseNotesURL", info.releaseNotesURL);
    putOptional(object, "releaseNotes", info.releaseNotes);
    putOptional(object, "minimumSystemVersion", info.minimumSystemVersion);
    if (info.pubDate) object["pubDate"] = info.pubDate->timeIntervalSinceReferenceDate;
    return object;
}

nlohmann::json toJSON(const ParsedAppcast& appcast) {
    // Made an object explicitly: a default json value is null, so a feed without versions would be
    // written as null, which parsedAppcastFromJSON refuses.
    nlohmann::json versions = nlohmann::json::object();
    for (const auto& [key, info] : appcast.versions) versions[key] = toJSON(info);
    nlohmann::json object = {{"versions", std::move(versions)}};
    if (appcast.latestVersion) object["latestVersion"] = *appcast.latestVersion;
    return object;
}

namespace {

AppcastVersionInfo infoAt(const nlohmann::json& json, const std::string& path) {
    // At the top level there is no path to name, so the error speaks of "value" instead.
    if (!json.is_object()) throw DecodingError(path.empty() ? "value" : path, "is not an object");
    const std::string prefix = path.empty() ? "" : path + ".";
    AppcastVersionInfo info;
    info.version = stringAt(member(json, "version", prefix), prefix + "version");
    info.shortVersionString = stringAt(member(json, "shortVersionString", prefix), prefix + "shortVersionString");
    info.status = stringAt(member(json, "status", prefix), prefix + "status");
    info.statusReason = optionalString(json, "statusReason", prefix);
    info.downloadURL = optionalString(json, "downloadURL", prefix);
    info.releaseNotesURL = optionalString(json, "releaseNotesURL", prefix);
    info.releaseNotes = optionalString(json, "releaseNotes", prefix);
    info.minimumSystemVersion = optionalString(json, "minimumSystemVersion", prefix);
    if (auto it = json.find("pubDate"); it != json.end() && !it->is_null()) {
        if (!it->is_number()) throw DecodingError(prefix + "pubDate", "is not a number");
        info.pubDate = Date::fromTimeIntervalSinceReferenceDate(it->get<double>());
    }
    return info;
}

}  // namespace

AppcastVersionInfo appcastVersionInfoFromJSON(const nlohmann::json& json) { return infoAt(json, ""); }

ParsedAppcast parsedAppcastFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw DecodingError("value", "is not an object");
    const nlohmann::json& versions = member(json, "versions", "");
    if (!versions.is_object()) throw DecodingError("versions", "is not an object");
    ParsedAppcast appcast;
    // The map key comes from the JSON key alone and is not compared with the "version" inside. One
    // bad entry throws and so rejects the whole appcast.
    for (const auto& [key, value] : versions.items()) appcast.versions[key] = infoAt(value, "versions." + key);
    appcast.latestVersion = optionalString(json, "latestVersion", "");
    return appcast;
}

}  // namespace vt
