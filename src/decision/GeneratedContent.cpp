/*
 * Reads typed values out of a model's JSON answer and reports a mismatch as a decodingFailure
 * instead of falling back to a default.
 */
#include "decision/GeneratedContent.h"

#include "decision/LanguageModelError.h"

namespace vt {

GeneratedContent::GeneratedContent(nlohmann::json properties) : properties_(std::move(properties)) {}

std::string GeneratedContent::stringValue(const std::string& property) const {
    // find() on an array or null merely finds nothing, so this test gives such answers a message
    // of their own.
    if (!properties_.is_object()) throw LanguageModelError::decodingFailure("not an object");
    auto it = properties_.find(property);
    if (it == properties_.end() || !it->is_string()) throw LanguageModelError::decodingFailure("no text " + property);
    return it->get<std::string>();
}

bool GeneratedContent::boolValue(const std::string& property) const {
    if (!properties_.is_object()) throw LanguageModelError::decodingFailure("not an object");
    auto it = properties_.find(property);
    // Nothing is converted: the string "true" or the number 1 fails here.
    if (it == properties_.end() || !it->is_boolean()) throw LanguageModelError::decodingFailure("no Boolean " + property);
    return it->get<bool>();
}

}  // namespace vt
