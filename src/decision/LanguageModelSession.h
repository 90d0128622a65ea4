#pragma once

#include "decision/GeneratedContent.h"
#include "decision/GenerationOptions.h"
#include "decision/GenerationSchema.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vt {

class SystemLanguageModel;

// A conversation with an on-device model whose instructions hold for every prompt sent
// through it. respond() blocks; it fails with a vt::Error (LanguageModelError for the
// system's own) and gives up with CancellationError when stop is requested.
class LanguageModelSession {
public:
    virtual ~LanguageModelSession();
    virtual GeneratedContent respond(const std::string& prompt, const GenerationSchema& schema,
                                     bool includeSchemaInPrompt, const GenerationOptions& options,
                                     std::stop_token stop) = 0;

    // Makes a session on `model` with no tools and `instructions`.
    using Factory = std::function<std::unique_ptr<LanguageModelSession>(const SystemLanguageModel& model,
                                                                        const std::string& instructions)>;
    // The system's sessions: on Linux every respond() fails with LanguageModelError modelUnavailable.
    static std::unique_ptr<LanguageModelSession> make(const SystemLanguageModel& model, const std::string& instructions);
};

}  // namespace vt
