/*
 * Turns the headers and opening characters of a raw message into yes-or-no signals by looking for
 * fixed words in lower-cased, composed text. The tests in the unnamed namespace do the judging:
 * detectHeaderSignals runs them together on one header block and one shared body prefix, while the
 * single detect functions fetch their own header or prefix first. Text has to pass through folded
 * before it meets a word table, and the calendar test has to run before the event-platform test,
 * which takes its result. signalsLine words the flags, and normalizedSubject uses the prefix
 * tables again to rewrite subjects.
 */
#include "triage/text/HeaderSignals.h"

#include "platform/Text.h"
#include "triage/text/EmailText.h"
#include "triage/text/TextScan.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vt {
namespace {

using namespace std::string_view_literals;

// Fixed word tables, matched as written (spaces and punctuation included) against lower-cased
// text in canonical form. "İlt:" (capital I with dot above) is the one entry that is not lower
// case, so a lower-cased subject never begins with it.
constexpr std::array kReplySubjectPrefixes = {"re:"sv,  "aw:"sv,  "rép:"sv, "rep:"sv, "r:"sv,   "res:"sv, "antw:"sv,
                                              "sv:"sv,  "vs:"sv,  "odp:"sv, "ynt:"sv, "atb:"sv, "ref:"sv};
constexpr std::array kForwardSubjectPrefixes = {"fwd:"sv, "fw:"sv,  "wg:"sv,     "wtr:"sv, "tr:"sv,  "rv:"sv,
                                                "enc:"sv, "i:"sv,   "doorst:"sv, "vb:"sv,  "vs:"sv,  "vl:"sv,
                                                "pd:"sv,  "İlt:"sv, "ilt:"sv,    "yml:"sv};
// The "@" ties each entry to the end of a mailbox name: a display name such as "Marketing Team"
// does not match, while a mailbox that merely ends in "news" does.
constexpr std::array kAutomatedSenderWords = {"newsletter@"sv, "marketing@"sv, "hello@"sv,   "team@"sv,
                                              "notifications@"sv, "updates@"sv, "info@"sv,  "mailer@"sv,
                                              "digest@"sv,     "news@"sv,      "support@"sv, "bounce@"sv};
constexpr std::array kNoReplyWords = {"noreply@"sv, "no-reply@"sv, "donotreply@"sv, "do-not-reply@"sv,
                                      "do_not_reply@"sv};
constexpr std::array kOneTimeCodeSubjectWords = {
    "verification code"sv, "verify your"sv,         "einmalcode"sv,           "einmalpasswort"sv,
    "one-time code"sv,     "one-time password"sv,   "otp"sv,                  "security code"sv,
    "login code"sv,        "sign-in code"sv,        "confirm your email"sv,   "código de verificação"sv,
    "code de vérification"sv, "your code is"sv,     "is your code"sv,         "is your verification"sv};
constexpr std::array kOneTimeCodeBodyPhrases = {"your verification code"sv, "your code is"sv,
                                                "einmalcode lautet"sv,      "your one-time"sv,
                                                "your security code"sv,     "enter this code"sv,
                                                "use this code"sv,          "código de verificação"sv};
// An entry may stop inside a word: "order confirm" finds both "order confirmed" and "order
// confirmation".
constexpr std::array kTransactionalSubjectWords = {
    "order confirm"sv, "booking confirm"sv,  "appointment booked"sv, "your order"sv,       "your booking"sv,
    "your receipt"sv,  "encomenda"sv,        "confirmada"sv,         "confirmação"sv,      "recibo de"sv,
    "recibo #"sv,      "fatura"sv,           "bestellbestätigung"sv, "buchungsbestätigung"sv, "shipping confirm"sv,
    "delivery confirm"sv, "shipped"sv,       "invoice #"sv,          "receipt for"sv,      "payment confirm"sv,
    "reservation confirm"sv};
constexpr std::array kTransactionalBodyWords = {
    "order number"sv,   "order #"sv,       "booking reference"sv, "confirmation number"sv, "encomenda #"sv,
    "tracking number"sv, "receipt"sv,      "total:"sv,            "amount:"sv,             "payment method"sv,
    "billing"sv,        "delivery address"sv, "shipping address"sv};
// A trailing space is part of the match: "hi " finds "Hi Anna" but neither "History" nor "Hi,".
// Entries without one, such as "bom dia", also match before a comma.
constexpr std::array kGreetingWords = {"hi "sv,    "hey "sv,   "hello "sv,   "dear "sv,    "lieber "sv,
                                       "liebe "sv, "hallo "sv, "olá "sv,     "oi "sv,      "caro "sv,
                                       "cara "sv,  "bonjour "sv, "salut "sv, "cher "sv,    "chère "sv,
                                       "bom dia"sv, "boa tarde"sv, "boa noite"sv, "guten tag"sv, "guten morgen"sv};
// Both the "ss" and the "ß" spellings are listed because lower-casing does not turn one into the
// other. Punctuation belongs to the match, so "thanks for" is not a sign-off while "thanks," is.
constexpr std::array kSignOffWords = {
    "best regards"sv,    "kind regards"sv,      "cheers"sv,           "thanks,"sv,
    "thank you,"sv,      "liebe grüsse"sv,      "liebe grüße"sv,      "viele grüsse"sv,
    "viele grüße"sv,     "herzliche grüsse"sv,  "herzliche grüße"sv,  "mit freundlichen grüßen"sv,
    "abraço"sv,          "um abraço"sv,         "cumprimentos"sv,     "com os melhores cumprimentos"sv,
    "atenciosamente"sv,  "cordialement"sv,      "bien cordialement"sv, "amicalement"sv,
    "lg,"sv,             "lg "sv,               "mfg,"sv,             "mfg "sv,
    "vielen dank"sv,     "vielen lieben dank"sv, "herzlichen dank"sv, "besten dank"sv,
    "danke und"sv,       "danke,"sv,            "danke!"sv};
// Mail domains of outside event platforms: an event-invitation platform (its mail-sending, main
// and short domains), five ticketing platforms, a ticket-resale platform, a meetup-group platform
// and an event-management platform.
constexpr std::array kEventPlatformSenderDomains = {"luma-mail.com"sv,    "luma.com"sv,       "lu.ma"sv,
                                                    "eventbrite.com"sv,   "ticketmaster.com"sv, "tickettailor.com"sv,
                                                    "dice.fm"sv,          "seetickets.com"sv, "ticketswap.com"sv,
                                                    "meetup.com"sv,       "cvent.com"sv};
// Beginnings of event-page links on four of them.
constexpr std::array kEventPlatformLinkFragments = {"luma.com/event/"sv, "lu.ma/"sv, "eventbrite.com/e/"sv,
                                                    "ticketswap.com/"sv, "meetup.com/events/"sv};

// The array sizes are deduced, so a comma lost between two entries would join them into one longer
// word and still compile; these counts catch that. Adding or removing an entry means changing its
// number here.
static_assert(kReplySubjectPrefixes.size() == 13 && kForwardSubjectPrefixes.size() == 16 &&
              kAutomatedSenderWords.size() == 12 && kOneTimeCodeSubjectWords.size() == 16 &&
              kOneTimeCodeBodyPhrases.size() == 8 && kTransactionalSubjectWords.size() == 21 &&
              kTransactionalBodyWords.size() == 13 && kGreetingWords.size() == 20 && kSignOffWords.size() == 31 &&
              kEventPlatformSenderDomains.size() == 11 && kEventPlatformLinkFragments.size() == 5);

// The windows count characters of the raw body before folding. In a multipart message the boundary
// lines and part headers at its start use up some of that room, and no transfer encoding is
// undone.
constexpr std::size_t kOneTimeCodeWindow = 1000;
constexpr std::size_t kTransactionalWindow = 1500;
constexpr std::size_t kPersonalWindow = 2000;
constexpr std::size_t kEventLinkWindow = 2000;

// Lower case in canonical composed form, so that byte comparisons with the tables (which are
// written composed) compare canonically equivalent text as equal.
std::string folded(std::string_view s) { return text::nfc(text::lowercased(s)); }

// `text` and `word` are both composed; a byte search rules most texts out cheaply, and a hit
// counts only where it starts and ends on character boundaries.
bool containsWord(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos && text::canonicalContains(text, word);
}

// For matches at the very front of a text. The byte test is the cheap filter; the second one
// refuses a prefix whose last character continues, as when a combining mark follows the colon of
// "re:".
bool startsWithWord(std::string_view text, std::string_view word) {
    return text.starts_with(word) && text::canonicalHasPrefix(text, word);
}

// Stops at the first hit. The caller folds `text` once beforehand, so that the work is not
// repeated for every word.
template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return containsWord(text, w); });
}

// The first `n` characters of `body` (text::prefix reads only as much of a large body as it needs).
std::string bodyStart(std::string_view body, std::size_t n) { return text::prefix(body, n); }

// The whole value has to equal one of `wanted`, which must be given in lower case: " Bulk "
// matches "bulk", but "bulk, list" matches neither word.
bool hasTrimmedFoldedValue(const std::optional<std::string>& value, std::initializer_list<std::string_view> wanted) {
    if (!value) return false;
    const std::string v = text::trimWhitespaceAndNewlines(folded(*value));
    return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view w) { return v == w; });
}

bool noReplySender(const std::optional<std::string>& from) { return from && containsAny(folded(*from), kNoReplyWords); }

bool automatedSender(const std::optional<std::string>& from) {
    return from && containsAny(folded(*from), kAutomatedSenderWords);
}

// A header that is present but empty counts as auto-submitted, since its value differs from "no";
// an absent one does not.
bool autoSubmitted(const std::optional<std::string>& value) {
    return value && text::trimWhitespaceAndNewlines(folded(*value)) != "no";
}

using textscan::asciiLower;

// `text` must be at least as long as `lower`, because its characters are read without a length
// check. Only `text` is lower-cased, so `lower` has to be in lower case already.
bool beginsWithLowered(std::string_view text, std::string_view lower) {
    for (std::size_t i = 0; i < lower.size(); ++i)
        if (asciiLower(text[i]) != lower[i]) return false;
    return true;
}

// "text/calendar" in any case anywhere in the message; the only test that reads the whole text,
// so it looks at each "/" rather than at every position. (No other character folds to one of
// these ASCII letters, so comparing ASCII case alone is exact.)
bool containsCalendarType(std::string_view message) {
    // Starting at index 4 leaves room for "text" in front of the slash, so slash - 4 cannot wrap
    // below zero.
    for (std::size_t slash = message.find('/', 4); slash != std::string_view::npos;
         slash = message.find('/', slash + 1)) {
        // The slash and "calendar" take 9 characters. If they do not fit behind this slash they
        // fit behind no later one, so the search can end; in a message of just "text/calendar" the
        // slash is at 4 and 4 + 9 = 13 still fits.
        if (slash + 9 > message.size()) return false;
        if (beginsWithLowered(message.substr(slash - 4, 4), "text") &&
            beginsWithLowered(message.substr(slash + 1, 8), "calendar"))
            return true;
    }
    return false;
}

// The detectors below read the body's first characters; `start` holds at least as many as each
// reads, so the windows can be cut from one prefix of the body.
bool oneTimeCode(std::string_view subject, std::string_view start) {
    // One subject hit decides, and the body is then neither cut nor folded.
    if (containsAny(folded(subject), kOneTimeCodeSubjectWords)) return true;
    return containsAny(folded(bodyStart(start, kOneTimeCodeWindow)), kOneTimeCodeBodyPhrases);
}

bool transactional(std::string_view subject, std::string_view start) {
    if (containsAny(folded(subject), kTransactionalSubjectWords)) return true;
    const std::string window = folded(bodyStart(start, kTransactionalWindow));
    // Counts different table entries, not occurrences: "Order number 7, total: 20" gives 2, while
    // "receipt" written three times gives 1.
    const auto found = std::count_if(kTransactionalBodyWords.begin(), kTransactionalBodyWords.end(),
                                     [&](std::string_view w) { return containsWord(window, w); });
    return found >= 2;
}

bool personalCorrespondence(std::string_view startOfBody) {
    // The cut comes before the trim, so blank lines at the top use up part of the window, but a
    // greeting after them still opens the text.
    const std::string start = text::trimWhitespaceAndNewlines(folded(bodyStart(startOfBody, kPersonalWindow)));
    // Checked first because it overrides everything else: a newsletter with a greeting and a
    // sign-off is still not personal. The word is seen only within the window.
    if (containsWord(start, "unsubscribe")) return false;
    // A greeting opens the text or a line; the line feed of a CR LF pair counts, so mail with
    // CR LF line ends is read like mail with LF ones.
    const bool greeting = std::any_of(kGreetingWords.begin(), kGreetingWords.end(), [&](std::string_view g) {
        if (startsWithWord(start, g)) return true;
        // The greeting has to follow the line feed directly, so a quoted line such as "> hi Anna"
        // does not count.
        for (std::size_t lf = start.find('\n'); lf != std::string::npos; lf = start.find('\n', lf + 1))
            if (std::string_view(start).substr(lf + 1).starts_with(g)) return true;
        return false;
    });
    if (!greeting) return false;
    // A question mark anywhere in the window stands in for a sign-off: "Hi Anna,\nare you free?"
    // passes without one.
    return containsAny(start, kSignOffWords) || start.find('?') != std::string::npos;
}

bool eventPlatform(std::string_view from, std::string_view start, bool hasCalendarInvite) {
    if (hasCalendarInvite) return false;
    // `from` is searched as a whole, so a listed domain is also found behind a subdomain or inside
    // the display name.
    if (containsAny(folded(from), kEventPlatformSenderDomains)) return true;
    return containsAny(folded(bodyStart(start, kEventLinkWindow)), kEventPlatformLinkFragments);
}

// The shared prefix must be as long as the largest window. A shorter one would narrow a test in
// detectHeaderSignals while the matching single detect function still read its full window.
constexpr std::size_t kLongestWindow = std::max({kOneTimeCodeWindow, kTransactionalWindow, kPersonalWindow, kEventLinkWindow});

}  // namespace

SubjectPrefixKind detectSubjectPrefix(std::string_view subject) {
    // Only the front of the trimmed subject is examined, so "Re: Fwd: Plan" is a reply. A form
    // such as "Re[2]:" matches no entry and gives none.
    const std::string s = folded(text::trimWhitespaceAndNewlines(subject));
    for (auto p : kReplySubjectPrefixes)
        if (startsWithWord(s, p)) return SubjectPrefixKind::reply;
    for (auto p : kForwardSubjectPrefixes)
        if (p != "vs:" && startsWithWord(s, p)) return SubjectPrefixKind::forward;
    return SubjectPrefixKind::none;
}

std::string normalizedSubject(std::string_view subject) {
    std::string current(subject);
    // One rewrite leaves "Re: " or "Fwd: " in front, which no entry below matches; the bound only
    // guards against that ever changing.
    for (int pass = 0; pass < 4; ++pass) {
        // Used for matching and rewriting only. `current` keeps its outer white space, so a
        // subject that needs no rewrite is returned exactly as it came.
        const std::string trimmed = text::trimWhitespace(current);
        const std::string lower = folded(trimmed);
        std::optional<std::string> rewritten;
        for (auto p : kReplySubjectPrefixes) {
            // "re:" is already in the wanted form. Without this skip "RE: Plan" would be rewritten
            // too, and each pass would match its own result again.
            if (p == "re:" || !startsWithWord(lower, p)) continue;
            // The prefix is found in `lower` but removed from `trimmed`, whose byte lengths can
            // differ, so the cut is counted in characters: for "RÉP: Plan" it drops 4 characters
            // (5 bytes when composed) and gives "Re: Plan".
            rewritten = "Re: " + text::trimWhitespace(text::dropFirst(trimmed, text::characterCount(p)));
            break;
        }
        if (!rewritten) {
            for (auto p : kForwardSubjectPrefixes) {
                if (p == "fwd:" || p == "fw:" || p == "vs:" || !startsWithWord(lower, p)) continue;
                rewritten = "Fwd: " + text::trimWhitespace(text::dropFirst(trimmed, text::characterCount(p)));
                break;
            }
        }
        // The usual way out, on the second pass after a rewrite. "AW: WG: Plan" becomes "Re: WG:
        // Plan" and stays so, because the inner prefix is no longer in front.
        if (!rewritten) return current;
        current = std::move(*rewritten);
    }
    return current;
}

bool detectMailingList(std::string_view message) {
    if (headerValue("List-Id", message)) return true;
    return hasTrimmedFoldedValue(headerValue("Precedence", message), {"list", "bulk"});
}
bool detectNoReplySender(std::string_view message) { return noReplySender(headerValue("From", message)); }
bool detectBulkPrecedence(std::string_view message) {
    return hasTrimmedFoldedValue(headerValue("Precedence", message), {"bulk", "junk"});
}
bool detectAutomatedSender(std::string_view message) { return automatedSender(headerValue("From", message)); }
bool detectAutoSubmitted(std::string_view message) { return autoSubmitted(headerValue("Auto-Submitted", message)); }


bool detectOneTimeCode(std::string_view subject, std::string_view body) {
    // The test cuts to the same length again, which changes nothing here; that second cut matters
    // when detectHeaderSignals passes its longer prefix.
    return oneTimeCode(subject, bodyStart(body, kOneTimeCodeWindow));
}
bool detectTransactional(std::string_view subject, std::string_view body) {
    return transactional(subject, bodyStart(body, kTransactionalWindow));
}
bool detectPersonalCorrespondence(std::string_view body) { return personalCorrespondence(bodyStart(body, kPersonalWindow)); }
bool detectEventPlatform(std::string_view from, std::string_view body, bool hasCalendarInvite) {
    return eventPlatform(from, bodyStart(body, kEventLinkWindow), hasCalendarInvite);
}

HeaderSignals detectHeaderSignals(std::string_view message) {
    // Taken once, so the lookups below do not each search the message for the end of its headers.
    // It is a view into `message`.
    const std::string_view block = headerBlock(message);
    const auto header = [&](std::string_view name) { return headerValueInBlock(name, block); };
    const std::string subject = header("Subject").value_or(std::string());
    const std::optional<std::string> fromValue = header("From");
    const std::string from = fromValue.value_or(std::string());
    const std::string_view body = bodyAfterHeaderBlock(message);
    const SubjectPrefixKind prefix = detectSubjectPrefix(subject);
    const std::optional<std::string> precedence = header("Precedence");

    HeaderSignals s;
    // Must be set before isEventPlatform, which reads it. It is true for the type name anywhere in
    // the raw message, even when the text only mentions it.
    s.hasCalendarInvite = containsCalendarType(message);
    s.hasListUnsubscribe = header("List-Unsubscribe").has_value();
    // The two Precedence lists overlap: "bulk" sets both this flag and isBulk, "list" only this
    // one, and "junk" only isBulk.
    s.isMailingList = header("List-Id").has_value() || hasTrimmedFoldedValue(precedence, {"list", "bulk"});
    s.isNoReply = noReplySender(fromValue);
    // Thread headers count whatever the subject says, so a forwarded message that carries
    // References is flagged as both a reply and a forward.
    s.isReply = header("In-Reply-To") || header("References") || prefix == SubjectPrefixKind::reply;
    s.isForward = prefix == SubjectPrefixKind::forward;
    s.isBulk = hasTrimmedFoldedValue(precedence, {"bulk", "junk"});
    s.isAutomatedSender = automatedSender(fromValue);
    s.isAutoSubmitted = autoSubmitted(header("Auto-Submitted"));
    const std::string start = bodyStart(body, kLongestWindow);
    s.isOneTimeCode = oneTimeCode(subject, start);
    s.isTransactional = transactional(subject, start);
    s.isPersonal = personalCorrespondence(start);
    s.isEventPlatform = eventPlatform(from, start, s.hasCalendarInvite);
    return s;
}

std::optional<std::string> signalsLine(const HeaderSignals& s) {
    // The order here is the order in the output, whatever the order of the fields in
    // HeaderSignals. A new flag needs its own row to show up in the line.
    const std::pair<bool, std::string_view> labels[] = {
        {s.isOneTimeCode, "VERIFICATION CODE / OTP \u2014 time-sensitive, keep"},
        {s.isTransactional, "transactional email (order/booking/receipt)"},
        {s.isPersonal, "appears to be personal correspondence (greeting + sign-off)"},
        {s.isEventPlatform, "event platform notification, NOT a calendar invite"},
        {s.hasCalendarInvite, "contains actual calendar invite (text/calendar)"},
        {s.hasListUnsubscribe, "has List-Unsubscribe header (newsletter/marketing)"},
        {s.isMailingList, "mailing list (List-Id header)"},
        {s.isNoReply, "sent from noreply address"},
        {s.isReply, "part of an email thread (reply)"},
        {s.isForward, "forwarded email"},
        {s.isBulk, "bulk/junk precedence"},
        {s.isAutomatedSender, "automated sender address"},
        {s.isAutoSubmitted, "auto-submitted"},
    };
    std::string line;
    for (const auto& [set, label] : labels) {
        if (!set) continue;
        // An empty line means this is the first label set, so separators stand only between
        // labels: isReply and isBulk give "Signals: part of an email thread (reply), bulk/junk
        // precedence".
        line.append(line.empty() ? "Signals: " : ", ");
        line.append(label);
    }
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace vt
