/*
 * Checks the kind of the next JSON value before reading it, so that a wrong type is reported with
 * the member's path and not just a byte offset. The optional readers consume a null first, then
 * apply the strict check for their type. The reader must stand at the member's value, as it does
 * after nextMember, and has moved past it on success. Syntax errors still come from the reader
 * itself, without a member path.
 */
#include "records/JSONFields.h"

#include "records/DecodingError.h"

namespace vt::json_fields {

// An empty object path gives the bare key, so a top-level member reads "version" and not
// ".version".
std::string memberPath(std::string_view objectPath, std::string_view key) {
    std::string out(objectPath);
    if (!out.empty()) out.push_back('.');
    out.append(key);
    return out;
}

std::string elementPath(std::string_view arrayPath, std::size_t index) {
    return std::string(arrayPath) + "[" + std::to_string(index) + "]";
}

namespace {

[[noreturn]] void wrongType(JSONReader::Kind found, std::string_view objectPath, std::string_view key,
                            const char* expected) {
    throw DecodingError(memberPath(objectPath, key),
                        std::string("expected ") + expected + (found == JSONReader::Kind::null ? ", found null" : ""));
}

// Consumes the value only when it is null, so after false the caller can still read it.
bool takeNull(JSONReader& r) {
    if (r.peek() != JSONReader::Kind::null) return false;
    r.readNull();
    return true;
}

Date parseDate(const std::string& text, std::string_view objectPath, std::string_view key) {
    auto date = parseISO8601(text);
    if (!date) throw DecodingError(memberPath(objectPath, key), "expected an ISO 8601 date string");
    return *date;
}

}  // namespace

void beginObject(JSONReader& r, std::string_view path) {
    if (r.peek() != JSONReader::Kind::object) throw DecodingError(std::string(path), "expected an object");
    r.beginObject();
}

void beginArray(JSONReader& r, std::string_view path) {
    if (r.peek() != JSONReader::Kind::array) throw DecodingError(std::string(path), "expected an array");
    r.beginArray();
}

std::string readString(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (auto k = r.peek(); k != JSONReader::Kind::string) wrongType(k, objectPath, key, "a string");
    return r.readString();
}

bool readBoolean(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (auto k = r.peek(); k != JSONReader::Kind::boolean) wrongType(k, objectPath, key, "a boolean");
    return r.readBoolean();
}

Date readISO8601Date(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (auto k = r.peek(); k != JSONReader::Kind::string) wrongType(k, objectPath, key, "an ISO 8601 date string");
    return parseDate(r.readString(), objectPath, key);
}

std::vector<std::string> readStringArray(JSONReader& r, std::string_view objectPath, std::string_view key) {
    std::string path = memberPath(objectPath, key);
    beginArray(r, path);
    std::vector<std::string> out;
    while (r.nextElement()) {
        // The size of the list so far is the index of the element at hand: a number in second
        // place under "to" is reported as "to[1]".
        if (r.peek() != JSONReader::Kind::string) throw DecodingError(elementPath(path, out.size()), "expected a string");
        out.push_back(r.readString());
    }
    return out;
}

std::optional<std::string> readOptionalString(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (takeNull(r)) return std::nullopt;
    return readString(r, objectPath, key);
}

std::optional<bool> readOptionalBoolean(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (takeNull(r)) return std::nullopt;
    return readBoolean(r, objectPath, key);
}

std::optional<Date> readOptionalISO8601Date(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (takeNull(r)) return std::nullopt;
    return readISO8601Date(r, objectPath, key);
}

std::optional<std::int64_t> readOptionalInteger(JSONReader& r, std::string_view objectPath, std::string_view key) {
    if (takeNull(r)) return std::nullopt;
    if (auto k = r.peek(); k != JSONReader::Kind::number) wrongType(k, objectPath, key, "an integer");
    std::int64_t value = 0;
    // A number can pass the kind check and still fail here: 87.5 and 1e30 have no 64-bit integer
    // form.
    if (!JSONReader::integerValue(r.readNumber(), value)) throw DecodingError(memberPath(objectPath, key), "expected an integer");
    return value;
}

// Bit i of seen belongs to the i-th key, counted from 0, so the list must follow the order in
// which the caller set the bits, with at most 32 keys. With three keys and seen equal to 5, bits 0
// and 2 are set and the second key is reported.
void requireKeys(std::uint32_t seen, std::initializer_list<std::string_view> keys, std::string_view objectPath) {
    std::uint32_t bit = 1;
    for (auto key : keys) {
        if (!(seen & bit))
            throw DecodingError(std::string(objectPath.empty() ? "" : objectPath), "missing key \"" + std::string(key) + "\"");
        bit <<= 1;
    }
}

}  // namespace vt::json_fields
