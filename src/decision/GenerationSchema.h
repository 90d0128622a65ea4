#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vt {

// The structured answer asked of the on-device model: a description and named properties, in
// the order the model generates them, each with a type and a description for the model.
class GenerationSchema {
public:
    enum class PropertyType { string, boolean };
    struct Property {
        std::string name;
        PropertyType type;
        std::string description;
        bool operator==(const Property&) const = default;
    };

    GenerationSchema(std::string description, std::vector<Property> properties);

    const std::string& description() const { return description_; }
    const std::vector<Property>& properties() const { return properties_; }

    // The schema as JSON Schema, the form a session puts into its prompt.
    nlohmann::json jsonSchema() const;

private:
    std::string description_;
    std::vector<Property> properties_;
};

}  // namespace vt
