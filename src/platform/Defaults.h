#pragma once

#include "platform/FileIO.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// A user-defaults store: one JSON object in one file. Booleans, numbers and strings are stored as
// themselves; values the system codes as JSON (account list, daily counter, beta record) as nested
// JSON values; raw bytes as base64 strings (setData/data). Every change is written atomically
// (0600) at once. Reads see changes another process wrote: the file is read again when it was
// replaced or changed (inode, size, modification or change time). A file that is not a JSON
// object reads as empty and is moved aside (moveAsideCorrupt) with a log line before the next
// write, never overwritten silently. Thread-safe; the instances for one file are one object.
// Changes from one process are serialised (each one reads the file afresh and writes it whole),
// so concurrent writers in one process lose nothing; the mutex is held across the file access,
// which is small and local. The store of a file, made on its first use in a process, removes the
// temporary files that killed writes left beside it.
class Defaults {
public:
    // The shared suite "QX5K2M8R7T.group.northcairn.Vellumtide"
    // ($XDG_CONFIG_HOME/vellumtide/QX5K2M8R7T.group.northcairn.Vellumtide.json); when the suite
    // cannot be opened (its folder cannot be created or the file cannot be read) this is standard().
    static Defaults& shared();
    // The standard defaults ($XDG_CONFIG_HOME/vellumtide/standard.json).
    static Defaults& standard();
    // The store of one file (tests; shared() and standard() go through this too).
    static Defaults& forFile(const std::filesystem::path& file);

    static constexpr std::string_view kSuiteName = "QX5K2M8R7T.group.northcairn.Vellumtide";

    const std::filesystem::path& file() const { return file_; }

    bool contains(std::string_view key) const;
    std::optional<nlohmann::json> value(std::string_view key) const;

    // Typed reads: nullopt when the key is absent or holds another type. Numbers convert between
    // integer and floating point as NSNumber would (an integer reads as a double and the reverse).
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integerValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    // base64-decoded bytes of a string value.
    std::optional<std::string> dataValue(std::string_view key) const;

    // The convenience readers of user defaults: false, 0, 0.0 when absent.
    bool boolForKey(std::string_view key) const { return boolValue(key).value_or(false); }
    std::int64_t integerForKey(std::string_view key) const { return integerValue(key).value_or(0); }
    double doubleForKey(std::string_view key) const { return doubleValue(key).value_or(0.0); }

    // Writes. Throw FileError when the file cannot be written (memory and the stored values then
    // stay as before), vt::Error when the value cannot be coded (a string that is not UTF-8).
    void set(std::string_view key, nlohmann::json value);
    void setBool(std::string_view key, bool v) { set(key, v); }
    void setInteger(std::string_view key, std::int64_t v) { set(key, v); }
    void setDouble(std::string_view key, double v) { set(key, v); }
    void setString(std::string_view key, std::string_view v) { set(key, std::string(v)); }
    void setData(std::string_view key, std::string_view bytes);
    void remove(std::string_view key);

    std::vector<std::string> keys() const;

    explicit Defaults(std::filesystem::path file);
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

private:
    // Brings values_ up to the file. A file that cannot be read keeps what was read last, but
    // before a write (forWrite) it is an error.
    void refreshLocked(bool forWrite = false) const;
    void writeLocked(nlohmann::json next);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json values_ = nlohmann::json::object();
    // The version of the file values_ stands for (nullopt: there was none); read again while
    // `known_` is false.
    mutable bool known_ = false;
    mutable std::optional<FileSignature> signature_;
    mutable bool corrupt_ = false;
};

}  // namespace vt
