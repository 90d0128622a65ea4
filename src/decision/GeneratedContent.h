#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vt {

// What a session generated for a schema: the values of its properties by name.
class GeneratedContent {
public:
    explicit GeneratedContent(nlohmann::json properties);

    // Throw LanguageModelError decodingFailure when the property is missing or of another type.
    std::string stringValue(const std::string& property) const;
    bool boolValue(const std::string& property) const;

    const nlohmann::json& json() const { return properties_; }

private:
    nlohmann::json properties_;
};

}  // namespace vt
