/*
 * Checks how raw message text becomes a set of boolean signals, how those signals become one line
 * of labels, and how reply and forward prefixes of a subject are recognised and rewritten. The
 * detection tests assemble a message, run detectHeaderSignals on it and compare the outcome with
 * flags set by hand. The label test starts from hand-filled HeaderSignals instead, so a change in
 * detection does not disturb it. The subject tests pass bare subjects, without a header name. The
 * tests share no state and can run in any order.
 */
#include "triage/text/HeaderSignals.h"

#include <gtest/gtest.h>

#include <string>

namespace vt {
namespace {

// A message of the given header lines (each ending in CR LF) and body.
std::string message(const std::string& headers, const std::string& body = "Thanks for the update.\r\n") {
    // The added CR LF follows the one that closes the last header line, and together they form the
    // blank line that ends the header block. The default body must raise no signal itself, since
    // the rows that use it expect flags from the headers alone.
    return headers + "\r\n" + body;
}

// Builds an expected value from the defaults plus the flags a row sets. The parameter is a plain
// function pointer, so a lambda passed here cannot capture anything.
HeaderSignals with(void (*set)(HeaderSignals&)) {
    HeaderSignals s;
    set(s);
    return s;
}

// The expected value is compared as a whole: a row fails on a flag raised in excess as well as on
// a missing one, and {} means no signal at all.
struct SignalCase {
    const char* what;
    std::string message;
    HeaderSignals expected;
};

// Precedence bulk raises two flags, list and junk one each. The subject is searched for
// substrings, so Hotpot counts through its "otp". One transactional word in the body is too few,
// two are enough. A greeting needs a sign-off or a question beside it, and "unsubscribe" cancels
// the personal flag. A text/calendar part keeps isEventPlatform off even when the sender is an
// event platform.
TEST(HeaderSignalsTest, EachObservationFromItsHeadersAndBody) {
    // The last row bypasses message(), which writes CR LF, because it has to show that a header
    // block ended by two LFs is found as well.
    const SignalCase cases[] = {
        {"ordinary message", message("From: Anna <anna@example.org>\r\nSubject: Lunch\r\n"), {}},
        {"list-unsubscribe", message("List-Unsubscribe: <mailto:u@example.com>\r\n"),
         with([](HeaderSignals& s) { s.hasListUnsubscribe = true; })},
        {"list-id", message("List-Id: <dev.lists.example.org>\r\n"),
         with([](HeaderSignals& s) { s.isMailingList = true; })},
        {"precedence BULK with trailing space", message("Precedence: BULK \r\n"),
         with([](HeaderSignals& s) { s.isMailingList = s.isBulk = true; })},
        {"precedence list", message("Precedence: list\r\n"), with([](HeaderSignals& s) { s.isMailingList = true; })},
        {"precedence junk", message("Precedence: junk\r\n"), with([](HeaderSignals& s) { s.isBulk = true; })},
        {"no-reply sender", message("From: \"Shop\" <No-Reply@shop.example>\r\n"),
         with([](HeaderSignals& s) { s.isNoReply = true; })},
        {"do_not_reply sender", message("From: do_not_reply@bank.example\r\n"),
         with([](HeaderSignals& s) { s.isNoReply = true; })},
        {"automated sender", message("From: Team Example <TEAM@example.com>\r\n"),
         with([](HeaderSignals& s) { s.isAutomatedSender = true; })},
        {"encoded display name stays part of the From value",
         message("From: =?utf-8?Q?newsletter=40example.com?= <anna@example.org>\r\n"),
         with([](HeaderSignals& s) { s.isAutomatedSender = true; })},
        {"auto-submitted no", message("Auto-Submitted: no\r\n"), {}},
        {"auto-submitted auto-generated", message("Auto-Submitted: auto-generated\r\n"),
         with([](HeaderSignals& s) { s.isAutoSubmitted = true; })},
        {"auto-submitted auto-replied", message("Auto-Submitted: Auto-Replied\r\n"),
         with([](HeaderSignals& s) { s.isAutoSubmitted = true; })},
        {"in-reply-to", message("In-Reply-To: <a@b>\r\n"), with([](HeaderSignals& s) { s.isReply = true; })},
        {"reply prefix", message("Subject: Re: Lunch\r\n"), with([](HeaderSignals& s) { s.isReply = true; })},
        {"references and a forward prefix", message("References: <a@b>\r\nSubject: WG: Bericht\r\n"),
         with([](HeaderSignals& s) { s.isReply = s.isForward = true; })},
        {"vs: is a reply", message("Subject: VS: Kokous\r\n"), with([](HeaderSignals& s) { s.isReply = true; })},
        {"otp inside a word", message("Subject: Hotpot recipes\r\n"),
         with([](HeaderSignals& s) { s.isOneTimeCode = true; })},
        {"one-time code in the body",
         message("Subject: Sign in\r\n", "Hello,\r\nYour verification code: 123456\r\n"),
         with([](HeaderSignals& s) { s.isOneTimeCode = true; })},
        {"one-time phrase past the first 1000 characters",
         message("Subject: Sign in\r\n", std::string(1000, 'x') + " your code is 1234\r\n"), {}},
        {"transactional subject", message("Subject: Your Order has shipped\r\n"),
         with([](HeaderSignals& s) { s.isTransactional = true; })},
        {"two transactional body words", message("Subject: Thanks\r\n", "Order number 42\r\nTotal: 10 EUR\r\n"),
         with([](HeaderSignals& s) { s.isTransactional = true; })},
        {"one transactional body word", message("Subject: Thanks\r\n", "Order number 42\r\n"), {}},
        {"personal correspondence", message("Subject: Lunch\r\n", "Hi Anna,\r\nlunch at noon?\r\n"),
         with([](HeaderSignals& s) { s.isPersonal = true; })},
        {"personal with sign-off",
         message("Subject: Lunch\r\n", "\r\n  Hi Anna,\r\nthe table is booked.\r\nBest regards\r\nBen"),
         with([](HeaderSignals& s) { s.isPersonal = true; })},
        {"greeting on a later line", message("Subject: x\r\n", "Forwarded note\r\nDear Anna, see you. Cheers"),
         with([](HeaderSignals& s) { s.isPersonal = true; })},
        {"unsubscribe rules out personal",
         message("Subject: x\r\n", "Hi Anna,\r\nthe table is booked.\r\nBest regards\r\nUnsubscribe here"), {}},
        {"greeting without sign-off or question", message("Subject: x\r\n", "Hi Anna,\r\nthe table is booked.\r\n"),
         {}},
        {"calendar invite", message("Content-Type: multipart/mixed; boundary=x\r\n", "--x\r\nContent-Type: Text/Calendar\r\n"),
         with([](HeaderSignals& s) { s.hasCalendarInvite = true; })},
        {"event-platform sender", message("From: Events <invites@eventbrite.com>\r\n"),
         with([](HeaderSignals& s) { s.isEventPlatform = true; })},
        {"event-platform link", message("Subject: Join us\r\n", "RSVP at https://lu.ma/abc123\r\n"),
         with([](HeaderSignals& s) { s.isEventPlatform = true; })},
        {"calendar invite from an event platform",
         message("From: invites@eventbrite.com\r\n", "Content-Type: text/calendar\r\n"),
         with([](HeaderSignals& s) { s.hasCalendarInvite = true; })},
        {"headers after the header block do not count", message("Subject: x\r\n", "List-Id: <not.a.header>\r\n"), {}},
        {"LF-only message", "List-Unsubscribe: <x>\nSubject: Re: y\n\nbody\n",
         with([](HeaderSignals& s) { s.hasListUnsubscribe = s.isReply = true; })},
    };
    for (const auto& c : cases) EXPECT_EQ(detectHeaderSignals(c.message), c.expected) << c.what;
}

// Each body test reads a window of the body's first characters: a phrase that ends on the
// window's last character counts, one that ends a character later does not.
TEST(HeaderSignalsTest, BodyWindowsEndAtTheirLastCharacter) {
    // The pointer to member lets one loop check a different signal per row. The opening and phrase
    // together must not be longer than the window, because the filler length is an unsigned
    // subtraction that would wrap round.
    struct WindowCase {
        const char* what;
        bool HeaderSignals::*flag;
        std::size_t window;
        std::string opening;  // at the start of the body
        std::string phrase;   // ending at the window's end
    };
    // The opening supplies what a rule needs besides the phrase: a first transactional word, so
    // that "total:" is the deciding second one, or the greeting that a sign-off has to go with.
    // The other two rules are met by their phrase alone.
    const WindowCase cases[] = {
        {"one-time code", &HeaderSignals::isOneTimeCode, 1000, "", "your code is"},
        {"transactional", &HeaderSignals::isTransactional, 1500, "order number 1234 ", "total:"},
        {"personal", &HeaderSignals::isPersonal, 2000, "hi anna, ", "best regards"},
        {"event link", &HeaderSignals::isEventPlatform, 2000, "", "lu.ma/"},
    };
    for (const auto& c : cases) {
        for (const std::size_t extra : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.what) + (extra ? ", one character past" : ", at the end"));
            // For the one-time code, 1000 - 0 - 12 gives 988 dashes, so the phrase fills positions
            // 988 to 999 and is read whole. With one extra dash its last letter lands on position
            // 1000, outside the window.
            const std::string filler(c.window - c.opening.size() - c.phrase.size() + extra, '-');
            // The trailing " more" makes the body run on past the phrase, so it is the window that
            // cuts the text and not the end of the message.
            const auto signals = detectHeaderSignals(message("Subject: x\r\n", c.opening + filler + c.phrase + " more"));
            // Just the row's own flag is compared here, not the whole struct. The member access
            // c.flag binds tighter than .*, so no parentheses are needed.
            EXPECT_EQ(signals.*c.flag, extra == 0);
        }
    }
}

// With no flag set there is no line at all, not a bare "Signals:" heading.
TEST(HeaderSignalsTest, SignalsLineListsLabelsInItsOwnOrder) {
    EXPECT_EQ(signalsLine(HeaderSignals{}), std::nullopt);

    HeaderSignals two;
    two.isNoReply = true;
    two.hasListUnsubscribe = true;
    EXPECT_EQ(signalsLine(two),
              "Signals: has List-Unsubscribe header (newsletter/marketing), sent from noreply address");

    HeaderSignals all;
    // A flag added to HeaderSignals has to be added here, and its label to the string below, or
    // this test no longer covers the full order.
    for (bool* flag : {&all.hasListUnsubscribe, &all.isMailingList, &all.isNoReply, &all.isReply, &all.isForward,
                       &all.isBulk, &all.isAutomatedSender, &all.isAutoSubmitted, &all.hasCalendarInvite,
                       &all.isOneTimeCode, &all.isTransactional, &all.isPersonal, &all.isEventPlatform})
        *flag = true;
    // The formatter does not reconcile flags: "NOT a calendar invite" and "contains actual
    // calendar invite" stand side by side here, although detection drops the event-platform flag
    // when it finds an invite.
    EXPECT_EQ(signalsLine(all),
              "Signals: VERIFICATION CODE / OTP \u2014 time-sensitive, keep, transactional email (order/booking/receipt), "
              "appears to be personal correspondence (greeting + sign-off), event platform notification, NOT a "
              "calendar invite, contains actual calendar invite (text/calendar), has List-Unsubscribe header "
              "(newsletter/marketing), mailing list (List-Id header), sent from noreply address, part of an email "
              "thread (reply), forwarded email, bulk/junk precedence, automated sender address, auto-submitted");
}

struct SubjectCase {
    const char* subject;
    const char* normalized;
};

// A rewritten subject is also trimmed at both ends and gets one space after the new prefix, which
// is why "Odp:" becomes "Re: " with nothing behind it. A subject that needs no rewriting comes
// back untouched, outer spaces included. In "SV: AW: Hej" the second prefix stays, as just the
// first is replaced.
TEST(NormalizedSubjectTest, RewritesOneLeadingForeignPrefix) {
    const SubjectCase cases[] = {
        {"AW: Termin morgen", "Re: Termin morgen"},
        {"WG:   Bericht", "Fwd: Bericht"},
        {"SV: AW: Hej", "Re: AW: Hej"},
        {"  Re: Hallo ", "  Re: Hallo "},
        {"VS: Kokous", "Re: Kokous"},
        {"I: Offerta", "Fwd: Offerta"},
        {"R\u00c9P: Bonjour", "Re: Bonjour"},
        {"Re\u0301p: composed and decomposed compare equal", "Re: composed and decomposed compare equal"},
        {"Fw: already English", "Fw: already English"},
        {"FWD: already English", "FWD: already English"},
        {"  TR:  Transf\u00e9r\u00e9  ", "Fwd: Transf\u00e9r\u00e9"},
        {"Antw:Ohne Leerzeichen", "Re: Ohne Leerzeichen"},
        {"Odp:", "Re: "},
        {"Reunion planning", "Reunion planning"},
        {"", ""},
        {"\r\nAW: line breaks stay\r\n", "\r\nAW: line breaks stay\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizedSubject(c.subject), c.normalized) << c.subject;
}

// Case and leading white space do not matter, but the colon does: "Iltalehti" starts with the
// letter of the "I:" prefix and still has none. Leading line breaks are skipped here, whereas
// normalizedSubject leaves a subject that starts with them as it is.
TEST(SubjectPrefixTest, OnlyTheLeadingPrefixCounts) {
    EXPECT_EQ(detectSubjectPrefix("  RE: Fwd: x"), SubjectPrefixKind::reply);
    EXPECT_EQ(detectSubjectPrefix("Fwd: Re: x"), SubjectPrefixKind::forward);
    EXPECT_EQ(detectSubjectPrefix("vs: x"), SubjectPrefixKind::reply);
    EXPECT_EQ(detectSubjectPrefix("\r\nWG: x"), SubjectPrefixKind::forward);
    EXPECT_EQ(detectSubjectPrefix("Rapport"), SubjectPrefixKind::none);
    EXPECT_EQ(detectSubjectPrefix("Iltalehti"), SubjectPrefixKind::none);
}

}  // namespace
}  // namespace vt
