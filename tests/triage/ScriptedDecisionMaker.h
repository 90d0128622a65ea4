#pragma once

#include "triage/TriageDecisionMaker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vt::test {

// The decision maker the engine tests install in place of the local model: it answers from a
// script (one answer per call, in order; the fallback once the script is used up) and records
// every call with its six strings. An answer either returns a decision or throws. Thread-safe.
class ScriptedDecisionMaker final : public TriageDecisionMaker {
public:
    struct Call {
        std::string subject, sender, recipients, body, userPreferences, systemInstructions;
    };
    using Answer = std::function<TriageDecision(const Call&, std::stop_token)>;

    // Keeps every message unless scripted otherwise.
    ScriptedDecisionMaker();

    static TriageDecision archive(std::string reasoning = "Newsletter");
    static TriageDecision keep(std::string reasoning = "Personal");
    static Answer returning(TriageDecision decision);
    template <class E>
    static Answer throwing(E error) {
        return [error](const Call&, std::stop_token) -> TriageDecision { throw error; };
    }
    // Archives subjects containing `word`, keeps the others.
    static Answer archivingSubjectsWith(std::string word);

    void script(Answer answer);
    void setFallback(Answer answer);

    TriageDecision decide(const std::string& subject, const std::string& sender, const std::string& recipients,
                          const std::string& body, const std::string& userPreferences,
                          const std::string& systemInstructions, std::stop_token stop) override;

    std::vector<Call> calls() const;
    // The subject of every call, in order.
    std::vector<std::string> subjects() const;
    std::size_t callCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    Answer fallback_;
    std::vector<Call> calls_;
};

}  // namespace vt::test
