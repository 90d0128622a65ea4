#pragma once

#include "triage/text/HtmlText.h"
#include "triage/text/MimeMessage.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Turning one raw RFC 822 message (the whole message as text, header block and body, lines ending
// in CR LF or LF) into what the triage works with: header values with their encoded words decoded,
// and one plain body text chosen from the MIME structure. Lengths, windows and cuts count
// user-perceived characters (a CR LF pair is one). Pure functions, safe on any thread; none fails
// and none logs.
namespace vt {

inline constexpr std::size_t kBodyCharacterCap = 6000;
inline constexpr std::string_view kTruncationMarker = "\n\n[... content truncated due to length ...]";
inline constexpr std::string_view kUndecodableBodyText = "(Unable to decode message content)";
inline constexpr std::string_view kCalendarHeading = "=== CALENDAR EVENT ===";
// The most of a message's plain body text the triage takes (plainBodyText): the log keeps at most
// its first 200,000 bytes, and every shorter body the decision maker is tried with is a start of
// it, so text past it is never decoded, converted or normalised.
inline constexpr std::size_t kBodyTextBytes = 256 * 1024;

// The text before the first CR LF CR LF; without one, before the first LF LF; else the whole text.
std::string_view headerBlock(std::string_view message);
// The text after that separator (the whole text when there is none), as written.
std::string_view bodyAfterHeaderBlock(std::string_view message);

// The value of the first header line of the header block that begins with `name` (compared
// case-insensitively, taken literally) and a colon, trimmed and with its encoded words decoded.
// Continuation lines are not joined: the value is the rest of that one line, or the next line's
// text when the header was folded right after the colon. nullopt when no line matches; a header
// holding only white space is present and empty.
std::optional<std::string> headerValue(std::string_view name, std::string_view message);
// headerValue on a header block already taken (headerBlock(message)), for callers that look up
// several headers of one message.
std::optional<std::string> headerValueInBlock(std::string_view name, std::string_view block);

// Bounds that keep one hostile message from costing more than a normal one.
struct ExtractionLimits {
    MimeMessage::Limits mime;
    std::size_t maxDepth = 8;       // multipart levels below the message that are searched
    std::size_t maxParts = 1000;    // parts considered, in depth-first order
    std::chrono::milliseconds timeBudget{2000};  // past it no further part is tried
    // How much of a part's decoded content is read, so that a large message costs no more than
    // the text taken from it: four times kBodyTextBytes (links shortened and white space collapsed
    // still leave it), and for an HTML single body the document that htmlToText reads. A part is
    // tested, decoded and converted within its window only.
    std::size_t textWindow = 4 * kBodyTextBytes;
    std::size_t htmlWindow = kMaxHtmlDocumentBytes;
};

// One body text for the message: the decoded text of a single body (uncapped, but no more than
// the limits' window of it), or, for a multipart, the first readable part in depth-first order
// (plain, then HTML, then a calendar summary, then any inline textual part), capped at
// kBodyCharacterCap characters (a part longer than its window counts as cut). An HTML part is
// given as its source within its window, uncapped: the cap applies to its visible text
// (plainBodyText), since a cut within its markup (a long head of style sheets) would leave none.
// kUndecodableBodyText when the message cannot be parsed or no part yields text.
std::string extractBodyText(std::string_view message);
std::string extractBodyText(std::string_view message, const ExtractionLimits& limits);

// extractBodyText's text, and whether it is the source of an HTML part (text/html in any case).
struct BodyText {
    std::string text;
    bool isHtml = false;
    // The source of an HTML part of a multipart: its visible text is to be capped.
    bool capsVisibleText = false;
    bool whole = true;  // with capsVisibleText: whether the part's window held all of it
};
BodyText extractBody(std::string_view message, const ExtractionLimits& limits = {});

// The plain body text the triage hands the decision maker and shows in previews: the chosen
// part's text through htmlToText, read as HTML when the part was HTML or holds real HTML, and of
// that at most its first kBodyTextBytes bytes (cut at a character boundary); of the HTML part of
// a multipart, its visible text capped at kBodyCharacterCap characters.
// `message` is the message's own bytes as fetched, so that each part is decoded once, in its
// declared charset (text decoded from the bytes as a whole would be decoded a second time).
std::string plainBodyText(std::string_view message);

// For a single body that looks multipart to a plain text search: the first "Content-Type:
// text/plain" section (split at LF "--") whose lines after its first blank line decode as
// base64 to UTF-8, capped; nullopt when none does. Of a section only the base64 of its first
// kBodyTextBytes bytes is decoded.
std::optional<std::string> extractBase64PlainText(std::string_view body);

// "=== CALENDAR EVENT ===" and the event's summary, location and time lines, joined with LF; the
// last SUMMARY, LOCATION, DTSTART and DTEND lines win, values copied as written.
std::string calendarSummary(std::string_view icalendar);

// `text` itself when it has at most kBodyCharacterCap characters, else its first kBodyCharacterCap
// characters followed by kTruncationMarker.
std::string capBodyText(std::string_view text);

}  // namespace vt
