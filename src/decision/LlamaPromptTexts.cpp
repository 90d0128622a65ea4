/*
 * Holds the fixed wording and the answer grammar of both prompt modes and hands out one set per
 * mode. The user's preferences belong between the opening and the rules, which is why the openings
 * end right after "User preferences:" and the rules start with a blank line. The field names
 * appear in the rules and again in the grammar, and the answer is parsed by them too, so a renamed
 * field must change in all of these places together.
 */
#include "decision/LlamaPromptTexts.h"

namespace vt {

namespace {

// Ends with a line break so that the preferences start on their own line; text added after it
// would be read as part of them.
constexpr std::string_view kPipelineOpening =
    "You are an email triage assistant. Analyze each email step-by-step, then decide whether to ARCHIVE or KEEP it.\n\n"
    "User preferences:\n";

constexpr std::string_view kOneShotOpening =
    "You are an email triage assistant. Decide whether to ARCHIVE or KEEP each email based on the user's preferences "
    "below.\n\nUser preferences:\n";

// The quoted signal phrases have to match the wording of the "Signals:" line in the user message,
// or a rule no longer applies. The fields are listed in the order the grammar demands, analysis
// before decision, so the model has already written isPersonal and isTimeSensitive when it reaches
// shouldArchive. For example, a login code that also matches an archive rule has isTimeSensitive
// true, so shouldArchive must be false. The grammar enforces only the shape of the answer; this
// agreement between fields rests on the wording here.
constexpr std::string_view kPipelineRules =
    "\n\nRULES \u2014 follow these strictly:\n"
    "1. The \"Signals:\" line contains deterministic facts extracted from the email headers. TRUST these signals "
    "\u2014 they are always correct.\n"
    "2. If signals say \"VERIFICATION CODE / OTP\" \u2192 ALWAYS KEEP. These are time-sensitive, regardless of sender.\n"
    "3. If signals say \"appears to be personal correspondence\" \u2192 KEEP. A greeting plus a sign-off means a human "
    "is writing to another human, even if the sender looks automated.\n"
    "4. If signals say \"event platform notification, NOT a calendar invite\" \u2192 ARCHIVE.\n"
    "5. Emails in any language (German, Portuguese, French, etc.) follow the SAME rules.\n"
    "6. A sender address containing \"noreply\", \"newsletter\" or \"marketing\" is almost certainly not personal, "
    "UNLESS the signals say it appears personal.\n"
    "\n"
    "Respond with JSON. Fill each field carefully \u2014 your final decision MUST be consistent with your analysis:\n"
    "- \"emailDescription\": describe the email in one phrase (e.g. \"personal reply about a project\", "
    "\"promotional blast from a clothing brand\", \"receipt for a ride\", \"curated weekly newsletter with essays "
    "and links\")\n"
    "- \"isPersonal\": true if a real person is writing to another person (greeting, sign-off, conversational tone, "
    "questions)\n"
    "- \"isTimeSensitive\": true for a verification code, OTP, security alert or a deadline requiring action\n"
    "- \"matchedKeepRule\": which keep rule from the user's preferences matches, or an empty string if none\n"
    "- \"matchedArchiveRule\": which archive rule from the user's preferences matches, or an empty string if none\n"
    "- \"shouldArchive\": the final decision, which MUST follow from the fields above: if isPersonal or "
    "isTimeSensitive is true it MUST be false, and if both a keep rule and an archive rule match, the keep rule wins\n"
    "- \"reasoning\": one sentence explaining the decision";

// Unlike the pipeline rules, these name transactional email outright and archive it (rules 3 and
// 7), so the two modes can decide differently on the same receipt. The JSON shape in the last line
// must stay in step with kOneShotGrammar.
constexpr std::string_view kOneShotRules =
    "\n\nRULES \u2014 follow these strictly:\n"
    "1. The \"Signals:\" line contains deterministic facts extracted from the email headers. TRUST these signals "
    "\u2014 they are always correct.\n"
    "2. If signals say \"VERIFICATION CODE / OTP\" \u2192 ALWAYS KEEP. These are time-sensitive and actionable, "
    "regardless of sender.\n"
    "3. If signals say \"transactional email\" \u2192 ARCHIVE. The user wants order confirmations, booking "
    "confirmations, receipts and shipping notifications archived.\n"
    "4. If signals say \"appears to be personal correspondence\" \u2192 KEEP, even if the sender address looks "
    "automated (e.g. team@ or hello@).\n"
    "5. If signals say \"event platform notification, NOT a calendar invite\" \u2192 ARCHIVE. Event reminders from "
    "platforms such as Meetup, Eventbrite or Luma are notifications, not calendar invites.\n"
    "6. \"Calendar invitations\" in the keep list means ONLY actual .ics calendar invites (the signal then says "
    "\"contains actual calendar invite\"). Event announcements, ticket confirmations and platform notifications are "
    "NOT calendar invites.\n"
    "7. The user's archive list OVERRIDES your assumptions: if the preferences say to archive transactional emails, "
    "then receipts, order confirmations and invoices MUST be archived.\n"
    "8. Emails in languages other than English follow the SAME rules (a German personal email is still personal "
    "correspondence, a Portuguese order confirmation is still transactional).\n"
    "9. A sender address containing \"noreply\", \"newsletter\" or \"marketing\" is almost certainly not personal "
    "correspondence, UNLESS the signals say it appears personal.\n"
    "10. When in doubt, re-read the signals line and the user's preferences one more time before deciding.\n"
    "\n"
    "Respond with JSON only: {\"shouldArchive\": true/false, \"reasoning\": \"one sentence explanation\"}";

// Seven lines each, no line break after the last; every backslash is the grammar's own.
constexpr std::string_view kPipelineGrammar = R"gbnf(root   ::= "{" ws "\"emailDescription\"" ws ":" ws string ws "," ws "\"isPersonal\"" ws ":" ws boolean ws "," ws "\"isTimeSensitive\"" ws ":" ws boolean ws "," ws "\"matchedKeepRule\"" ws ":" ws string ws "," ws "\"matchedArchiveRule\"" ws ":" ws string ws "," ws "\"shouldArchive\"" ws ":" ws boolean ws "," ws "\"reasoning\"" ws ":" ws string ws "}"
boolean ::= "true" | "false"
string  ::= "\"" characters "\""
characters ::= character*
character ::= [^"\\\x00-\x1f] | "\\" escape
escape ::= ["\\bfnrt/] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]
ws     ::= [ \t\n]*)gbnf";

// Accepts exactly two fields in this order: {"shouldArchive": true, "reasoning": "Receipt"} fits,
// the same fields swapped do not. The decision therefore comes before its explanation. Strings may
// be empty, but a quote, backslash or line break inside one has to be escaped, which keeps the
// answer parseable as JSON.
constexpr std::string_view kOneShotGrammar = R"gbnf(root   ::= "{" ws "\"shouldArchive\"" ws ":" ws boolean ws "," ws "\"reasoning\"" ws ":" ws string ws "}"
boolean ::= "true" | "false"
string  ::= "\"" characters "\""
characters ::= character*
character ::= [^"\\\x00-\x1f] | "\\" escape
escape ::= ["\\bfnrt/] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]
ws     ::= [ \t\n]*)gbnf";

}  // namespace

// Returns a reference to a set built once, on first use, and shared by later calls; C++ makes that
// initialization thread-safe. Values other than pipeline get the one-shot set.
const LlamaPromptTexts& LlamaPromptTexts::forMode(LlamaPromptMode mode) {
    // The values are matched to fields by position, so reordering the struct's fields means
    // reordering both lists. Opening, rules and grammar must come from the same mode: a mixed set
    // would ask for one shape and force another.
    static const LlamaPromptTexts pipeline{kPipelineOpening, kPipelineRules, kPipelineGrammar, 512, 0.1f};
    static const LlamaPromptTexts oneShot{kOneShotOpening, kOneShotRules, kOneShotGrammar, 256, 0.1f};
    return mode == LlamaPromptMode::pipeline ? pipeline : oneShot;
}

}  // namespace vt
