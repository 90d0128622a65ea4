#include "platform/Defaults.h"

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/FileIO.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>

namespace vt {

namespace fs = std::filesystem;

namespace {

// The suite can be opened when its file is absent (it is made on the first write) or is a
// regular file that we can read.
bool canOpenSuite(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
}

void logFallbackOnce(const fs::path& suite) {
    static std::mutex mutex;
    static std::string lastLogged;
    std::lock_guard lock(mutex);
    if (lastLogged == suite.string()) return;
    lastLogged = suite.string();
    logLine("Vellumtide", "WARNING: shared defaults %@ cannot be opened, using the standard defaults", suite.string());
}

}  // namespace

Defaults::Defaults(fs::path file) : file_(std::move(file)) {
    // Made once per file and process, before its first write here: what a killed write of an
    // earlier run left beside the file goes now.
    const std::size_t removed = removeAbandonedTemporaryFiles(file_);
    if (removed > 0)
        logLine("Vellumtide", "Removed %d temporary file(s) left by interrupted writes of %@", removed,
                file_.filename().string());
}

Defaults& Defaults::forFile(const fs::path& file) {
    static std::mutex mutex;
    // Never destroyed: stores are used from threads that may outlive static destruction.
    static auto* stores = new std::map<fs::path, std::unique_ptr<Defaults>>;
    fs::path key = fs::absolute(file).lexically_normal();
    std::lock_guard lock(mutex);
    auto& slot = (*stores)[key];
    if (!slot) slot = std::make_unique<Defaults>(key);
    return *slot;
}

Defaults& Defaults::standard() { return forFile(configDirectory() / "standard.json"); }

Defaults& Defaults::shared() {
    // Decided on every call: the folders follow the environment, and a suite that could not be
    // opened a moment ago may be fine now.
    fs::path dir = configDirectory();
    fs::path suite = dir / (std::string(kSuiteName) + ".json");
    if (ensurePrivateDirectory(dir) && canOpenSuite(suite)) return forFile(suite);
    logFallbackOnce(suite);
    return standard();
}

void Defaults::refreshLocked(bool forWrite) const {
    std::optional<FileSignature> now;
    try {
        now = fileSignature(file_);
    } catch (const FileError&) {
        if (forWrite) throw;
        return;  // cannot look at it now: keep what was read last
    }
    if (known_ && signature_ == now) return;
    if (!now) {
        values_ = nlohmann::json::object();
        corrupt_ = false;
        signature_ = now;
        known_ = true;
        return;
    }
    std::optional<std::string> bytes;
    try {
        bytes = readFile(file_);
    } catch (const FileError&) {
        // Writing what was read last (or nothing) over a file we cannot read would drop its keys.
        if (forWrite) throw;
        return;  // unreadable for the moment: keep what was read last, try again next time
    }
    auto parsed = nlohmann::json::parse(bytes.value_or(""), nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        corrupt_ = false;
    } else {
        values_ = nlohmann::json::object();
        corrupt_ = bytes.has_value();
    }
    signature_ = now;
    known_ = true;
}

void Defaults::writeLocked(nlohmann::json next) {
    std::string text;
    try {
        text = next.dump(2);
    } catch (const nlohmann::json::exception&) {
        throw Error("The setting cannot be stored: it holds text that is not valid UTF-8.",
                    "DefaultsError.invalidValue");
    }
    text += '\n';
    fs::path dir = file_.parent_path();
    if (!fs::exists(dir)) ensurePrivateDirectory(dir);
    if (corrupt_ && fs::exists(file_)) {
        fs::path aside = moveAsideCorrupt(file_);
        logLine("Vellumtide", "WARNING: defaults file %@ was not a JSON object; kept as %@", file_.string(),
                aside.string());
    }
    corrupt_ = false;
    known_ = false;
    const FileSignature written = writeFileAtomically(file_, text, 0600);
    values_ = std::move(next);
    // What we wrote need not be read back; a later change by anyone else moves the signature.
    signature_ = written;
    known_ = true;
}

bool Defaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return values_.contains(key);
}

std::optional<nlohmann::json> Defaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

std::optional<bool> Defaults::boolValue(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    return std::nullopt;
}

std::optional<std::int64_t> Defaults::integerValue(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = std::trunc(v->get<double>());
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> Defaults::doubleValue(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::optional<std::string> Defaults::stringValue(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::string> Defaults::dataValue(std::string_view key) const {
    auto s = stringValue(key);
    if (!s) return std::nullopt;
    return base64Decode(*s);
}

void Defaults::set(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    refreshLocked(true);
    nlohmann::json next = values_;
    next[std::string(key)] = std::move(value);
    writeLocked(std::move(next));
}

void Defaults::setData(std::string_view key, std::string_view bytes) { set(key, base64Encode(bytes)); }

void Defaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    refreshLocked(true);
    if (!values_.contains(key)) return;
    nlohmann::json next = values_;
    next.erase(std::string(key));
    writeLocked(std::move(next));
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    std::vector<std::string> out;
    for (auto& [k, v] : values_.items()) out.push_back(k);
    return out;
}

}  // namespace vt
