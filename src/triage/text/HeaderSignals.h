#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Thirteen yes-or-no observations about one message, taken from its headers and the start of its
// raw body, that the triage puts in front of the body it hands to the decision maker. A plain
// value; every function below is pure and safe on any thread.
struct HeaderSignals {
    bool hasListUnsubscribe = false;
    bool isMailingList = false;
    bool isNoReply = false;
    bool isReply = false;
    bool isForward = false;
    bool isBulk = false;
    bool isAutomatedSender = false;
    bool isAutoSubmitted = false;
    bool hasCalendarInvite = false;
    bool isOneTimeCode = false;
    bool isTransactional = false;
    bool isPersonal = false;
    bool isEventPlatform = false;

    bool operator==(const HeaderSignals&) const = default;
};

enum class SubjectPrefixKind { reply, forward, none };

// `message` is the raw message text, header block and undecoded body.
HeaderSignals detectHeaderSignals(std::string_view message);

// "Signals: " and the labels of the set flags joined with ", ", in a fixed order that puts the
// one-time-code, transactional and personal labels first; nullopt when no flag is set.
std::optional<std::string> signalsLine(const HeaderSignals& found);

// The subject with a leading non-English reply or forward prefix ("AW:", "WG:", "SV:", …)
// rewritten to "Re: " or "Fwd: "; a subject that needs no rewrite comes back unchanged, its
// surrounding white space included.
std::string normalizedSubject(std::string_view subject);

// The kind of the subject's leading prefix; "vs:", which both tables hold, counts as a reply.
SubjectPrefixKind detectSubjectPrefix(std::string_view subject);

// Header tests on the raw message; an absent header gives false.
bool detectMailingList(std::string_view message);      // List-Id, or Precedence "list" / "bulk"
bool detectNoReplySender(std::string_view message);    // From holds a no-reply mailbox
bool detectBulkPrecedence(std::string_view message);   // Precedence "bulk" / "junk"
bool detectAutomatedSender(std::string_view message);  // From holds a role mailbox ("newsletter@", …)
bool detectAutoSubmitted(std::string_view message);    // Auto-Submitted anything but "no"

// Tests on the subject and the start of the raw body (1000, 1500 and 2000 characters).
bool detectOneTimeCode(std::string_view subject, std::string_view body);
bool detectTransactional(std::string_view subject, std::string_view body);
bool detectPersonalCorrespondence(std::string_view body);
// `from` is the whole From value; never true for a message that holds a calendar invite.
bool detectEventPlatform(std::string_view from, std::string_view body, bool hasCalendarInvite);

}  // namespace vt
