#pragma once

#include "decision/FoundationModelsDecisionMaker.h"
#include "decision/LanguageModelSession.h"
#include "platform/Error.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <variant>
#include <vector>

// The on-device model's session for the decision-maker tests: answers or failures from a script,
// and a record of what was asked.
namespace vt::test {

// A failure of the kind a real framework gives: a printable form and a localised text.
class FrameworkError : public Error {
public:
    FrameworkError(std::string printable, std::string localized) : Error(std::move(localized), std::move(printable)) {}
};

// The session double: answers or failures in order, and a record of what was asked.
struct SessionScript {
    std::deque<std::variant<nlohmann::json, FrameworkError>> replies;
    std::vector<std::string> instructions;  // one per session made
    std::vector<std::string> prompts;
    std::vector<bool> schemaInPrompt;
    std::vector<GenerationOptions> options;
    std::vector<std::string> schemaDescriptions;
};

class ScriptedSession final : public LanguageModelSession {
public:
    explicit ScriptedSession(SessionScript& script) : script_(script) {}
    GeneratedContent respond(const std::string& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                             const GenerationOptions& options, std::stop_token) override {
        script_.prompts.push_back(prompt);
        script_.schemaInPrompt.push_back(includeSchemaInPrompt);
        script_.options.push_back(options);
        script_.schemaDescriptions.push_back(schema.description());
        auto reply = std::move(script_.replies.front());
        script_.replies.pop_front();
        if (auto* error = std::get_if<FrameworkError>(&reply)) throw *error;
        return GeneratedContent(std::get<nlohmann::json>(reply));
    }

private:
    SessionScript& script_;
};

inline FoundationModelsDecisionMaker makerFor(SessionScript& script) {
    return FoundationModelsDecisionMaker([&script](const SystemLanguageModel&, const std::string& instructions) {
        script.instructions.push_back(instructions);
        return std::make_unique<ScriptedSession>(script);
    });
}

}  // namespace vt::test
