/*
 * Supplies sessions for a system without an on-device model: making one succeeds, and the failure
 * comes with the first respond().
 */
#include "decision/LanguageModelSession.h"

#include "decision/LanguageModelError.h"
#include "decision/SystemLanguageModel.h"

namespace vt {

namespace {

class UnavailableSession final : public LanguageModelSession {
public:
    GeneratedContent respond(const std::string&, const GenerationSchema&, bool, const GenerationOptions&,
                             std::stop_token) override {
        throw LanguageModelError::modelUnavailable();
    }
};

}  // namespace

LanguageModelSession::~LanguageModelSession() = default;

// Ignores both arguments and does not return null, so callers can use the session unchecked.
std::unique_ptr<LanguageModelSession> LanguageModelSession::make(const SystemLanguageModel&, const std::string&) {
    return std::make_unique<UnavailableSession>();
}

}  // namespace vt
