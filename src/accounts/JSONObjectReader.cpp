/*
 * Turns one JSON object's fields into typed values, with a shared lookup that treats an absent key
 * and a null one alike. The optional readers turn that result into an empty optional, the required
 * ones into keyNotFound, and a value of the wrong type throws typeMismatch in both. The string and
 * unsigned required readers are built on their optional counterparts, so a type failure there is
 * reported before a missing key is considered.
 */
#include "accounts/JSONObjectReader.h"

#include "accounts/DecodingError.h"

#include <cmath>
#include <limits>

namespace vt {

// Only a reference to `value` is kept, so the caller's JSON must outlive the reader; a temporary
// would leave it dangling.
JSONObjectReader::JSONObjectReader(const nlohmann::json& value) : object_(value) {
    if (!value.is_object()) throw DecodingError::dataCorrupted("not a JSON object");
}

nlohmann::json JSONObjectReader::parseObject(std::string_view bytes) {
    // Parse errors are not passed on: their messages quote the input near the fault.
    auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // With exceptions switched off, the parser reports bad input by returning a discarded value,
    // which has to be tested before the value is used.
    if (value.is_discarded()) throw DecodingError::dataCorrupted("not valid JSON");
    if (!value.is_object()) throw DecodingError::dataCorrupted("not a JSON object");
    return value;
}

const nlohmann::json* JSONObjectReader::find(const std::string& key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> JSONObjectReader::optionalString(const std::string& key) const {
    auto* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw DecodingError::typeMismatch(key, "string");
    return v->get<std::string>();
}

std::string JSONObjectReader::requiredString(const std::string& key) const {
    // An empty string counts as present and is returned as it is; only an absent or null value is
    // missing.
    auto v = optionalString(key);
    if (!v) throw DecodingError::keyNotFound(key);
    return *v;
}

bool JSONObjectReader::requiredBool(const std::string& key) const {
    auto* v = find(key);
    if (!v) throw DecodingError::keyNotFound(key);
    if (!v->is_boolean()) throw DecodingError::typeMismatch(key, "boolean");
    return v->get<bool>();
}

std::optional<std::uint64_t> JSONObjectReader::optionalUnsigned(const std::string& key, std::uint64_t max) const {
    auto* v = find(key);
    if (!v) return std::nullopt;
    auto fail = [&]() -> std::uint64_t { throw DecodingError::typeMismatch(key, "integer 0 to " + std::to_string(max)); };
    // This test comes first because the library's is_number_integer() is also true for unsigned
    // numbers, so the next branch would otherwise reject them.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        return n <= max ? n : fail();
    }
    if (v->is_number_integer()) return fail();  // signed storage only holds negative values here
    if (v->is_number_float()) {
        double d = v->get<double>();
        // With max 65535, 993.0 is read as 993, while 993.5, -1.0 and 70000.0 fail.
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > static_cast<double>(max)) return fail();
        return static_cast<std::uint64_t>(d);
    }
    return fail();
}

std::uint64_t JSONObjectReader::requiredUnsigned(const std::string& key, std::uint64_t max) const {
    auto v = optionalUnsigned(key, max);
    if (!v) throw DecodingError::keyNotFound(key);
    return *v;
}

std::int64_t JSONObjectReader::requiredInteger(const std::string& key) const {
    auto* v = find(key);
    if (!v) throw DecodingError::keyNotFound(key);
    auto fail = [&]() -> std::int64_t { throw DecodingError::typeMismatch(key, "integer"); };
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        // Unsigned storage reaches beyond the signed range, so 9223372036854775808 fails here
        // instead of turning negative.
        return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n)
                                                                                         : fail();
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // The bound lies just under 2^53 (about 9.007e15), up to which a double holds each whole
        // number exactly; -3.0 gives -3 and 1e16 fails.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return fail();
        return static_cast<std::int64_t>(d);
    }
    return fail();
}

std::optional<double> JSONObjectReader::optionalNumber(const std::string& key) const {
    auto* v = find(key);
    if (!v) return std::nullopt;
    // Integers pass too and are converted, so 5 gives 5.0; beyond 2^53 the conversion may round.
    if (!v->is_number()) throw DecodingError::typeMismatch(key, "number");
    return v->get<double>();
}

}  // namespace vt
