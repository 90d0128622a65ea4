#pragma once

#include "triage/TriageDecision.h"

#include <stop_token>
#include <string>

namespace vt {

// What every decision maker implements. decide() is a blocking call made from a worker thread;
// several calls may run at once (one per monitored account), so an implementation whose model
// allows one use at a time serialises internally. It returns promptly, by throwing, once `stop`
// is requested. Any failure is thrown (a vt::Error where the implementation has one) and reaches
// the caller unchanged; the caller classifies it.
class TriageDecisionMaker {
public:
    virtual ~TriageDecisionMaker();

    // subject: normalised (normalizedSubject); sender and recipients as text; body: the signals
    // line, a blank line and the extracted text, or the extracted text alone when no signal was
    // found; userPreferences: the user's archiving rules; systemInstructions: the fixed system
    // prompt of the application shell.
    virtual TriageDecision decide(const std::string& subject, const std::string& sender,
                                  const std::string& recipients, const std::string& body,
                                  const std::string& userPreferences,
                                  const std::string& systemInstructions, std::stop_token stop) = 0;
};

}  // namespace vt
