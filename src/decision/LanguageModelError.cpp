/*
 * Builds each error of the language-model layer from a case, a text for the user and a printable
 * form.
 */
#include "decision/LanguageModelError.h"

namespace vt {

LanguageModelError::LanguageModelError(Case c, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), case_(c) {}

LanguageModelError LanguageModelError::modelUnavailable() {
    // isSizeLike() searches error texts for words such as "limit" or "size"; keep them out of this
    // one, or decide() would retry although no model exists.
    return LanguageModelError(Case::modelUnavailable,
                              "The on-device language model is not available on this computer. Download a model in "
                              "the Model settings.",
                              "LanguageModelError.modelUnavailable");
}

LanguageModelError LanguageModelError::exceededContextWindowSize(const std::string& detail) {
    // The printable form contains "context" and "size", two of the words isSizeLike() looks for.
    return LanguageModelError(Case::exceededContextWindowSize, "The prompt does not fit the model: " + detail,
                              "LanguageModelError.exceededContextWindowSize(" + detail + ")");
}

LanguageModelError LanguageModelError::decodingFailure(const std::string& detail) {
    return LanguageModelError(Case::decodingFailure, "The model's answer could not be read: " + detail,
                              "LanguageModelError.decodingFailure(" + detail + ")");
}

}  // namespace vt
