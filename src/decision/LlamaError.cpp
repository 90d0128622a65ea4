/*
 * Builds the failures of the llama code: each factory joins a case to its fixed wording, and two
 * of them also keep the numbers behind it. Retries and sorting read that wording, so changing a
 * text here changes behaviour elsewhere.
 */
#include "decision/LlamaError.h"

namespace vt {

// code() and tokenCount() both read first_, so check errorCase() before using either.
// promptTooLong(5000, 4096) stores 5000 and 4096; cases without numbers leave both at 0.
LlamaError::LlamaError(Case c, const std::string& text, int first, int second)
    : Error(text, text), case_(c), first_(first), second_(second) {}

LlamaError LlamaError::modelLoadFailed(const std::string& text) {
    return LlamaError(Case::modelLoadFailed, "Failed to load model: " + text);
}

LlamaModelFileMissing::LlamaModelFileMissing(const std::string& path)
    : LlamaError(Case::modelLoadFailed, "Failed to load model: " + path) {}

// Copies the case, text and numbers of the load failure unchanged; only the type differs, which
// lets a handler catch it as ModelUnavailable.
LlamaModelUnusable::LlamaModelUnusable(const LlamaError& loadFailure) : LlamaError(loadFailure) {}

LlamaError LlamaError::decodeFailed(int code) {
    return LlamaError(Case::decodeFailed, "llama_decode failed with code " + std::to_string(code), code);
}

LlamaError LlamaError::promptTooLong(int tokenCount, int limit) {
    return LlamaError(Case::promptTooLong,
                      "Prompt too long: " + std::to_string(tokenCount) + " tokens exceeds limit of " + std::to_string(limit),
                      tokenCount, limit);
}

LlamaError LlamaError::jsonParseFailed(const std::string& text) {
    return LlamaError(Case::jsonParseFailed, "Failed to parse JSON from model output: " + text);
}

LlamaError LlamaError::contextCreationFailed() {
    return LlamaError(Case::contextCreationFailed, "Failed to create llama context");
}

LlamaError LlamaError::chatTemplateFailed() { return LlamaError(Case::chatTemplateFailed, "Failed to apply chat template"); }

LlamaError LlamaError::tokenizationFailed() { return LlamaError(Case::tokenizationFailed, "Failed to tokenize prompt"); }

LlamaError LlamaError::samplerCreationFailed() {
    return LlamaError(Case::samplerCreationFailed, "Failed to create sampler chain");
}

}  // namespace vt
