#pragma once

#include "platform/Error.h"

#include <string>

namespace vt {

// A failure of the on-device language-model layer. description() is its printable form,
// localizedDescription() the text a user sees.
class LanguageModelError : public Error {
public:
    enum class Case {
        modelUnavailable,           // no on-device model on this system
        exceededContextWindowSize,  // prompt and answer do not fit the model's context
        decodingFailure,            // the answer does not have the shape asked for
    };

    static LanguageModelError modelUnavailable();
    static LanguageModelError exceededContextWindowSize(const std::string& detail);
    static LanguageModelError decodingFailure(const std::string& detail);

    Case errorCase() const noexcept { return case_; }

private:
    LanguageModelError(Case c, std::string localized, std::string description);
    Case case_;
};

}  // namespace vt
