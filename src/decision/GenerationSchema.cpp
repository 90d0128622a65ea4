/*
 * Holds the description and properties of a structured answer and writes them out as a JSON Schema
 * that requires each property.
 */
#include "decision/GenerationSchema.h"

namespace vt {

GenerationSchema::GenerationSchema(std::string description, std::vector<Property> properties)
    : description_(std::move(description)), properties_(std::move(properties)) {}

nlohmann::json GenerationSchema::jsonSchema() const {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    nlohmann::json required = nlohmann::json::array();
    for (const auto& p : properties_) {
        // Anything but string is written as "boolean", so a new PropertyType needs its own case
        // here.
        props[p.name] = {{"type", p.type == PropertyType::string ? "string" : "boolean"}, {"description", p.description}};
        required.push_back(p.name);
    }
    nlohmann::ordered_json schema = {{"type", "object"},
                                     {"description", description_},
                                     {"properties", props},
                                     {"required", required},
                                     {"x-order", required}};
    // Plain json sorts object keys by name; the properties' order survives in the arrays
    // "required" and "x-order".
    return nlohmann::json::parse(schema.dump());
}

}  // namespace vt
