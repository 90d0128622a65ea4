#include "ScriptedDecisionMaker.h"

namespace vt::test {

ScriptedDecisionMaker::ScriptedDecisionMaker() : fallback_(returning(keep())) {}

TriageDecision ScriptedDecisionMaker::archive(std::string reasoning) {
    TriageDecision d;
    d.emailType = "newsletter";
    d.reasoning = std::move(reasoning);
    d.shouldArchive = true;
    d.decisionSource = "llama_pipeline";
    d.confidence = 90;
    d.customCategory = "promotions";
    return d;
}

TriageDecision ScriptedDecisionMaker::keep(std::string reasoning) {
    TriageDecision d;
    d.emailType = "personal";
    d.reasoning = std::move(reasoning);
    d.shouldArchive = false;
    d.decisionSource = "llama_pipeline";
    return d;
}

ScriptedDecisionMaker::Answer ScriptedDecisionMaker::returning(TriageDecision decision) {
    return [decision](const Call&, std::stop_token) { return decision; };
}

ScriptedDecisionMaker::Answer ScriptedDecisionMaker::archivingSubjectsWith(std::string word) {
    return [word](const Call& call, std::stop_token) {
        return call.subject.find(word) != std::string::npos ? archive() : keep();
    };
}

void ScriptedDecisionMaker::script(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void ScriptedDecisionMaker::setFallback(Answer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
}

TriageDecision ScriptedDecisionMaker::decide(const std::string& subject, const std::string& sender,
                                             const std::string& recipients, const std::string& body,
                                             const std::string& userPreferences,
                                             const std::string& systemInstructions, std::stop_token stop) {
    Call call{subject, sender, recipients, body, userPreferences, systemInstructions};
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        } else {
            answer = fallback_;
        }
    }
    return answer(call, stop);
}

std::vector<ScriptedDecisionMaker::Call> ScriptedDecisionMaker::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> ScriptedDecisionMaker::subjects() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Call& call : calls_) out.push_back(call.subject);
    return out;
}

std::size_t ScriptedDecisionMaker::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

}  // namespace vt::test
