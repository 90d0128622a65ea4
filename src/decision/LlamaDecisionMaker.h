#pragma once

#include "decision/LlamaPrompt.h"
#include "decision/LlamaPromptMode.h"
#include "decision/ModelFileCheck.h"
#include "triage/TriageDecisionMaker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

class LlamaContext;

// Answers ARCHIVE or KEEP for one message with a local GGUF model. The model is loaded by the
// first decide(), not at construction. Copies share one loaded model, and so does every decision
// maker made for the same path while one of them is alive: one model in memory serves all
// accounts. Calls may come from several threads at once; they take turns on the model (a waiting
// call gives up with CancellationError when its stop is requested).
//
// The model decides only while it is the file at the path: before each decision the path's
// identity (device, inode, size, modification time) is compared with the loaded file's. A file
// put in its place (moved there, written over, re-downloaded) is checked and loaded as on first
// use, and the old model is let go, freed once the decisions already under way on it have ended
// (a decision under way when the file is replaced ends on the old model). A replacement still
// being written (ModelFileCheck::kSettledAfter) is waited for, so neither the old model nor a part
// of the new file decides; a decision maker made for a path whose file replaced the loaded one
// lets the old model go at once.
//
// A model file that is missing, not a whole model (ModelFileCheck) or that the library cannot
// load leaves no model to decide with: decide() fails with an error that is also
// ModelUnavailable (the message is left for when a model is in place), and the model is looked
// for again at the next call.
//
// decide() fails with the LlamaError of the context or of the answer (jsonParseFailed); a
// prompt too long for the context, an answer cut off where the context is full, or any failure
// whose text names a size, is retried with the body cut to 4000, 2000 and then 1000
// characters; the headers are bounded (PromptHeaderFields), so that the shortest body leaves a
// message of any size room in the context. `systemInstructions` is not used: the rules around the user's preferences are
// this decision maker's own.
class LlamaDecisionMaker final : public TriageDecisionMaker {
public:
    // Told, on the deciding thread, that the model file at a path is there but cannot be used:
    // it is not a whole model (the reason says why), or the library could not load it (an empty
    // reason). `file` tells that file from one put there later (none when it could not be
    // looked at). It must not block.
    using OnUnusableModel = std::function<void(const std::string& path, const std::optional<ModelFileIdentity>& file,
                                               const std::string& reason)>;

    LlamaDecisionMaker(std::string modelPath, LlamaPromptMode mode, OnUnusableModel onUnusableModel = {});
    ~LlamaDecisionMaker() override;
    LlamaDecisionMaker(const LlamaDecisionMaker&);
    LlamaDecisionMaker& operator=(const LlamaDecisionMaker&);

    TriageDecision decide(const std::string& subject, const std::string& sender, const std::string& recipients,
                          const std::string& body, const std::string& userPreferences,
                          const std::string& systemInstructions, std::stop_token stop) override;

    const std::string& modelPath() const { return modelPath_; }
    LlamaPromptMode mode() const { return mode_; }

    // The prompt of one attempt: the mode's system prompt around `userPreferences` and the user
    // message with the headers (bounded, PromptHeaderFields) and `body`, in the chat format (the
    // fixed ChatML text when the template cannot be applied).
    static LlamaPrompt prompt(LlamaPromptMode mode, const std::string& subject, const std::string& sender,
                              const std::string& recipients, const std::string& body,
                              const std::string& userPreferences);

    // The decision in the model's answer: the whole text, trimmed, must be the JSON object of the
    // mode (pipeline mode also accepts the one-shot shape). Throws LlamaError jsonParseFailed with
    // the first 200 characters of the trimmed text.
    static TriageDecision decisionFromAnswer(std::string_view answer, LlamaPromptMode mode);

private:
    struct ContextHolder;
    struct ModelSlot;
    class Turn;
    // Whether `holder` has loaded a file other than the one now in place (none: nothing there).
    static bool isStale(ContextHolder& holder, const std::optional<ModelFileIdentity>& inPlace);
    // The holder of the file in place at the path, once a replacement is settled; an empty one
    // when the loaded file was replaced or is gone.
    std::shared_ptr<ContextHolder> holderForDecision(std::stop_token stop);
    LlamaContext& loadContext(ContextHolder& holder);

    std::string modelPath_;
    LlamaPromptMode mode_;
    OnUnusableModel onUnusableModel_;
    std::shared_ptr<ModelSlot> slot_;
};

}  // namespace vt
