/*
 * Looks up a key first in a JSON override file, then in the compiled-in table. Both public lookups
 * go through overrideValue, which holds the cache's mutex while it compares the file's path and
 * modification time with those of the last load, and has reloadLocked refill the cache when either
 * differs. They part ways only over an override that is not a string.
 */
#include "platform/InfoKeys.h"

#include "platform/Log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace vt::detail {
extern const std::pair<const char*, const char*> kCompiledInfoKeys[];
extern const std::size_t kCompiledInfoKeyCount;
}  // namespace vt::detail

namespace vt {

namespace {

struct OverrideCache {
    std::mutex mutex;
    std::string path;
    std::filesystem::file_time_type mtime{};
    std::map<std::string, nlohmann::json, std::less<>> values;
};

OverrideCache& overrides() {
    static OverrideCache cache;
    return cache;
}

void reloadLocked(OverrideCache& cache, const std::string& path) {
    cache.values.clear();
    cache.path = path;
    cache.mtime = {};
    if (path.empty()) return;
    std::error_code ec;
    // Taken before the file is read, so that a write during the read can show as a changed time at
    // the next lookup.
    cache.mtime = std::filesystem::last_write_time(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        logLine("Vellumtide", "WARNING: information file %@ cannot be read", path);
        return;
    }
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) {
        logLine("Vellumtide", "WARNING: information file %@ is not a JSON object", path);
        return;
    }
    for (auto& [key, value] : json.items()) {
        cache.values[key] = value;
    }
}

// nullopt: the override file does not have the key; otherwise its value there.
std::optional<nlohmann::json> overrideValue(std::string_view key) {
    const char* env = std::getenv("VELLUMTIDE_INFO_FILE");
    std::string path = env ? env : "";
    auto& cache = overrides();
    std::lock_guard lock(cache.mutex);
    std::error_code ec;
    // When the time cannot be read, this call and the one in reloadLocked give the same error
    // value, so a missing file is warned about once, not at every lookup.
    auto mtime = path.empty() ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path, ec);
    if (path != cache.path || mtime != cache.mtime) reloadLocked(cache, path);
    if (auto it = cache.values.find(key); it != cache.values.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> compiledValue(std::string_view key) {
    for (std::size_t i = 0; i < detail::kCompiledInfoKeyCount; ++i) {
        if (key == detail::kCompiledInfoKeys[i].first) return std::string(detail::kCompiledInfoKeys[i].second);
    }
    return std::nullopt;
}

}  // namespace

std::string infoValue(std::string_view key) {
    // An override of 42 gives "42".
    if (auto value = overrideValue(key)) return value->is_string() ? value->get<std::string>() : value->dump();
    return compiledValue(key).value_or(std::string());
}

std::optional<std::string> infoString(std::string_view key) {
    if (auto value = overrideValue(key)) {
        // The file has the key, so a value such as 42 still hides the compiled-in one.
        if (!value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }
    return compiledValue(key);
}

}  // namespace vt
