#include "decision/LlamaDecisionMaker.h"

#include "decision/LlamaContext.h"
#include "decision/LlamaError.h"
#include "decision/LlamaPromptTexts.h"
#include "decision/ModelFileCheck.h"
#include "decision/PromptHeaderFields.h"
#include "platform/CancellationError.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <nlohmann/json.hpp>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

namespace {

constexpr std::uint32_t kContextSize = 4096;
constexpr std::int32_t kGpuLayers = 99;


bool isWorthARetry(const LlamaError& error) {
    if (error.errorCase() == LlamaError::Case::promptTooLong) return true;
    const std::string text = text::lowercased(error.description());
    for (std::string_view word : {"token", "limit", "context", "too long", "decode failed"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

// The loaded context of one model file. `busy` serialises the callers: a context runs one
// generation at a time.
struct LlamaDecisionMaker::ContextHolder {
    std::mutex mutex;
    std::condition_variable_any turnFree;
    bool busy = false;
    std::unique_ptr<LlamaContext> context;  // guarded by the turn, not by the mutex
    std::optional<ModelFileIdentity> loadedFile;
};

// Where the model of a path lives, shared by every decision maker of that path: the holder of
// the file in place, replaced by an empty one once the file at the path is another. A decision
// keeps the holder it began with, so the old model is freed when the last decision on it ends.
struct LlamaDecisionMaker::ModelSlot {
    std::mutex mutex;
    std::shared_ptr<ContextHolder> holder = std::make_shared<ContextHolder>();  // guarded by mutex
};

namespace {

// Slots by model path, for as long as a decision maker keeps one alive.
std::mutex registryMutex;
std::map<std::string, std::weak_ptr<void>>& registry() {
    static std::map<std::string, std::weak_ptr<void>> slots;
    return slots;
}

// How often a decision waiting for a replaced model file to be settled looks at it again: a
// copy that ends sooner than the rule's seconds (its time set back) is taken at once.
constexpr double kSettlingPollSeconds = 1.0;

}  // namespace

// The right to use the holder's context, for the length of one decide().
class LlamaDecisionMaker::Turn {
public:
    Turn(ContextHolder& holder, std::stop_token stop) : holder_(holder) {
        std::unique_lock lock(holder_.mutex);
        if (!holder_.turnFree.wait(lock, stop, [&] { return !holder_.busy; })) throw CancellationError();
        holder_.busy = true;
    }
    ~Turn() {
        {
            std::lock_guard lock(holder_.mutex);
            holder_.busy = false;
        }
        holder_.turnFree.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    ContextHolder& holder_;
};

LlamaDecisionMaker::LlamaDecisionMaker(std::string modelPath, LlamaPromptMode mode, OnUnusableModel onUnusableModel)
    : modelPath_(std::move(modelPath)), mode_(mode), onUnusableModel_(std::move(onUnusableModel)) {
    {
        std::lock_guard lock(registryMutex);
        auto& slots = registry();
        std::erase_if(slots, [](const auto& entry) { return entry.second.expired(); });
        slot_ = std::static_pointer_cast<ModelSlot>(slots[modelPath_].lock());
        if (!slot_) {
            slot_ = std::make_shared<ModelSlot>();
            slots[modelPath_] = slot_;
            return;
        }
    }
    // Made for a file that replaced the loaded one (a download put in place, a file found by the
    // periodic check): the old model goes now, not at the next decision.
    const auto inPlace = ModelFileIdentity::of(modelPath_);
    std::shared_ptr<ContextHolder> old;  // freed, when no decision holds it, once the slot is let go
    std::lock_guard lock(slot_->mutex);
    if (isStale(*slot_->holder, inPlace)) old = std::exchange(slot_->holder, std::make_shared<ContextHolder>());
}

LlamaDecisionMaker::~LlamaDecisionMaker() = default;
LlamaDecisionMaker::LlamaDecisionMaker(const LlamaDecisionMaker&) = default;
LlamaDecisionMaker& LlamaDecisionMaker::operator=(const LlamaDecisionMaker&) = default;

bool LlamaDecisionMaker::isStale(ContextHolder& holder, const std::optional<ModelFileIdentity>& inPlace) {
    std::lock_guard lock(holder.mutex);
    return holder.loadedFile && holder.loadedFile != inPlace;
}

std::shared_ptr<LlamaDecisionMaker::ContextHolder> LlamaDecisionMaker::holderForDecision(std::stop_token stop) {
    bool toldOfTheWait = false;
    while (true) {
        // The path's own stat, not the loaded file's: a mapped model keeps its old inode alive.
        const auto inPlace = ModelFileIdentity::of(modelPath_);
        std::chrono::nanoseconds settling{0};
        std::shared_ptr<ContextHolder> fresh, old;
        {
            std::lock_guard lock(slot_->mutex);
            if (!isStale(*slot_->holder, inPlace)) return slot_->holder;
            if (inPlace) settling = inPlace->settlesIn();
            if (settling.count() == 0) {
                fresh = std::make_shared<ContextHolder>();
                old = std::exchange(slot_->holder, fresh);
            }
        }
        if (fresh) {
            if (inPlace)
                logLine("Vellumtide Llama", "The model file %@ was replaced since it was loaded \u2014 loading the new file", modelPath_);
            else
                logLine("Vellumtide Llama", "The model file %@ is gone \u2014 the model loaded from it is let go", modelPath_);
            return fresh;  // `old` goes here unless a decision under way still holds it
        }
        // Replaced by a file still being written (a copy under way, or one written over in place):
        // neither the old model nor the new file's first bytes decide; the message waits for it.
        if (!std::exchange(toldOfTheWait, true))
            logLine("Vellumtide Llama", "The model file %@ was replaced and is still being written \u2014 waiting until it is settled",
                    modelPath_);
        const double seconds = std::min(kSettlingPollSeconds, std::chrono::duration<double>(settling).count());
        if (!sleepSeconds(seconds, stop)) throw CancellationError();
    }
}

LlamaContext& LlamaDecisionMaker::loadContext(ContextHolder& holder) {
    // Called with the turn held, so two first calls load the model once.
    if (holder.context) return *holder.context;
    logLine("Vellumtide Llama", "Loading model from %@", modelPath_);
    auto identity = ModelFileIdentity::of(modelPath_);
    // Deleted or replaced by another variant's file: no model to decide with.
    if (!identity && errno == ENOENT) throw LlamaModelFileMissing(modelPath_);
    // Cut short, or damaged: the library might load a file short of some weights, or fail on
    // it with no word of why.
    if (const auto problem = ModelFileCheck::problem(modelPath_)) {
        if (problem->kind == ModelFileProblem::Kind::missing) throw LlamaModelFileMissing(modelPath_);
        logLine("Vellumtide Llama", "The model file %@ is not a whole model: %@", modelPath_, problem->reason);
        if (onUnusableModel_) onUnusableModel_(modelPath_, identity, problem->reason);
        throw LlamaModelUnusable(LlamaError::modelLoadFailed(modelPath_));
    }
    std::unique_ptr<LlamaContext> context;
    try {
        context = std::make_unique<LlamaContext>(modelPath_, kContextSize, kGpuLayers);
    } catch (const LlamaError& error) {
        // A context the machine cannot hold is no fault of the file.
        if (error.errorCase() != LlamaError::Case::modelLoadFailed) throw;
        if (onUnusableModel_) onUnusableModel_(modelPath_, identity, {});
        throw LlamaModelUnusable(error);
    }
    holder.context = std::move(context);
    {
        std::lock_guard lock(holder.mutex);
        holder.loadedFile = identity;
    }
    logLine("Vellumtide Llama", "Model loaded successfully");
    return *holder.context;
}

LlamaPrompt LlamaDecisionMaker::prompt(LlamaPromptMode mode, const std::string& subject, const std::string& sender,
                                       const std::string& recipients, const std::string& body,
                                       const std::string& userPreferences) {
    const auto& texts = LlamaPromptTexts::forMode(mode);
    std::string system;
    system.append(texts.systemPromptOpening).append(userPreferences).append(texts.rulesBlock);
    const PromptHeaderFields headers = PromptHeaderFields::of(subject, sender, recipients);
    const std::string user =
        "Subject: " + headers.subject + "\nFrom: " + headers.sender + "\nTo: " + headers.recipients + "\nBody:\n" + body;
    try {
        return LlamaContext::applyChatTemplate({{"system", system}, {"user", user}});
    } catch (const LlamaError&) {
        LlamaPrompt fallback;
        fallback.appendMarkup("<|im_start|>system\n")
            .appendText(system)
            .appendMarkup("<|im_end|>\n<|im_start|>user\n")
            .appendText(user)
            .appendMarkup("<|im_end|>\n<|im_start|>assistant\n");
        return fallback;
    }
}

TriageDecision LlamaDecisionMaker::decisionFromAnswer(std::string_view answer, LlamaPromptMode mode) {
    const std::string trimmed = text::trimWhitespaceAndNewlines(answer);
    const auto failure = [&] { return LlamaError::jsonParseFailed(text::prefix(trimmed, 200)); };
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(trimmed);
    } catch (const nlohmann::json::exception&) {
        throw failure();
    }
    if (!json.is_object()) throw failure();
    const auto string = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto boolean = [&](const char* key) -> std::optional<bool> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };

    if (mode == LlamaPromptMode::pipeline) {
        auto description = string("emailDescription");
        auto personal = boolean("isPersonal");
        auto timeSensitive = boolean("isTimeSensitive");
        auto keepRule = string("matchedKeepRule");
        auto archiveRule = string("matchedArchiveRule");
        auto archive = boolean("shouldArchive");
        auto reasoning = string("reasoning");
        if (description && personal && timeSensitive && keepRule && archiveRule && archive && reasoning) {
            logLine("Vellumtide Llama Pipeline", "desc=\"%@\" personal=%d timeSensitive=%d keepRule=\"%@\" archiveRule=\"%@\"",
                    *description, *personal ? 1 : 0, *timeSensitive ? 1 : 0, *keepRule, *archiveRule);
            return TriageDecision{"llm_classified", *description + " \u2014 " + *reasoning, *archive,
                                  std::string("llama_pipeline"), std::nullopt, std::nullopt};
        }
    }
    auto archive = boolean("shouldArchive");
    auto reasoning = string("reasoning");
    if (!archive || !reasoning) throw failure();
    return TriageDecision{"llm_classified", *reasoning, *archive, std::string("llama_oneshot"), std::nullopt, std::nullopt};
}

TriageDecision LlamaDecisionMaker::decide(const std::string& subject, const std::string& sender,
                                          const std::string& recipients, const std::string& body,
                                          const std::string& userPreferences, const std::string& /*systemInstructions*/,
                                          std::stop_token stop) {
    // Kept for the whole decision: a file replaced meanwhile is used from the next one on.
    const std::shared_ptr<ContextHolder> holder = holderForDecision(stop);
    Turn turn(*holder, stop);
    LlamaContext& context = loadContext(*holder);
    const auto& texts = LlamaPromptTexts::forMode(mode_);
    const std::string grammar(texts.grammar);

    constexpr std::array<std::size_t, 4> kLimits = {0, 4000, 2000, 1000};  // index 0: the whole body
    const std::size_t bodyCharacters = text::characterCount(body);
    std::optional<LlamaError> lastError;
    for (std::size_t index = 0; index < kLimits.size(); ++index) {
        if (index > 0 && kLimits[index] >= bodyCharacters) continue;
        const std::string attemptBody = index == 0 ? body : text::prefix(body, kLimits[index]);
        try {
            const auto answer =
                context.generate(prompt(mode_, subject, sender, recipients, attemptBody, userPreferences),
                                 texts.maxTokens, grammar, texts.temperature, stop);
            return decisionFromAnswer(answer, mode_);
        } catch (const LlamaError& error) {
            logLine("Vellumtide Llama", "Attempt %d failed (body: %d chars): %@", index + 1,
                    index == 0 ? bodyCharacters : text::characterCount(attemptBody), error.description());
            // An answer that the full context cut off is a size failure too, whatever its text
            // says: a shorter body leaves it more room.
            const bool worthARetry = isWorthARetry(error) || context.lastStats().reachedContextEnd;
            if (!worthARetry || index == kLimits.size() - 1) throw;
            lastError = error;
        }
    }
    throw *lastError;
}

}  // namespace vt
