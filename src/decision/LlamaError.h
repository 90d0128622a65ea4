#pragma once

#include "platform/Error.h"
#include "triage/ModelUnavailable.h"

#include <string>

namespace vt {

// The failure of the llama context and of the llama decision maker. Its text (description() and
// localizedDescription() alike) is part of the contract: the decision maker retries on size words
// in it and the triage engine sorts failures by it.
class LlamaError : public Error {
public:
    enum class Case {
        modelLoadFailed,
        decodeFailed,
        promptTooLong,
        jsonParseFailed,
        contextCreationFailed,
        chatTemplateFailed,
        tokenizationFailed,
        samplerCreationFailed,
    };

    static LlamaError modelLoadFailed(const std::string& text);      // "Failed to load model: " + text
    static LlamaError decodeFailed(int code);                        // "llama_decode failed with code " + code
    static LlamaError promptTooLong(int tokenCount, int limit);      // "Prompt too long: N tokens exceeds limit of L"
    static LlamaError jsonParseFailed(const std::string& text);      // "Failed to parse JSON from model output: " + text
    static LlamaError contextCreationFailed();                       // "Failed to create llama context"
    static LlamaError chatTemplateFailed();                          // "Failed to apply chat template"
    static LlamaError tokenizationFailed();                          // "Failed to tokenize prompt"
    static LlamaError samplerCreationFailed();                       // "Failed to create sampler chain"

    Case errorCase() const noexcept { return case_; }
    // decodeFailed: the library's code; promptTooLong: the token count and the limit.
    int code() const noexcept { return first_; }
    int tokenCount() const noexcept { return first_; }
    int limit() const noexcept { return second_; }

protected:
    LlamaError(Case c, const std::string& text, int first = 0, int second = 0);

private:
    Case case_;
    int first_;
    int second_;
};

// modelLoadFailed for a model file that is not there (any more): the decision maker has no model
// to decide with, which says nothing about the message.
class LlamaModelFileMissing final : public LlamaError, public ModelUnavailable {
public:
    explicit LlamaModelFileMissing(const std::string& path);
};

// modelLoadFailed for a model file that is there but cannot be used (not a whole model, or one
// the library refuses): no model to decide with either, until another file takes its place.
class LlamaModelUnusable final : public LlamaError, public ModelUnavailable {
public:
    explicit LlamaModelUnusable(const LlamaError& loadFailure);
};

}  // namespace vt
