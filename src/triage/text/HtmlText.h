#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// HTML to plain text for the decision maker, and link shortening. Pure functions, safe on any
// thread; none fails.
namespace vt {

inline constexpr std::size_t kLinkLengthLimit = 80;
// The most of a document that htmlToText reads.
inline constexpr std::size_t kMaxHtmlDocumentBytes = 4 * 1024 * 1024;

// When `text` holds both a "<" and a ">" and is HTML, the visible text of it parsed as an HTML
// document (gumbo; script, style, head, template, noscript and comments left out, block
// boundaries read as spaces, every run of white space collapsed to one space, trimmed), which is
// empty when the document shows nothing (markup is never handed on as its text); when the text
// is no HTML, the text unchanged. Links are shortened in both cases.
// The text is HTML when `fromHtmlPart` says it is the source of an HTML part, or when the parse
// finds a real HTML element in it (a known tag as written, not one the parser implied): plain
// text that holds "Anna <anna@example.org> wrote:", "<EOF" or "<expression>" stays as it is.
// What gumbo builds is bounded: past 512 open elements, 65,536 elements and comments, or
// kMaxHtmlDocumentBytes, the rest of the document is not read.
std::string htmlToText(std::string_view text, bool fromHtmlPart);
std::string htmlToText(std::string_view text);  // fromHtmlPart false
// The first `maxBytes` bytes of htmlToText (cut at a character boundary), reading no more of a
// long document than they need: a start of it four times as long first, which gives them when it
// shows that much text (with room to spare for what its cut end changes), and the whole document
// (within the bounds above) only when it does not.
std::string htmlToTextWithin(std::string_view text, bool fromHtmlPart, std::size_t maxBytes);
// The same, and whether it is all of htmlToText.
struct TextStart {
    std::string text;
    bool whole = true;
};
TextStart htmlToTextStart(std::string_view text, bool fromHtmlPart, std::size_t maxBytes);

// The visible text that htmlToText starts from (before link shortening), from gumbo's parse of
// the document read up to that bound. The whole-document form parses the document itself; the
// condensed form parses a shorter copy of it (CondensedHtml) that gives gumbo far less to read,
// and gives nullopt when the document cannot be condensed or the parse does not confirm the copy.
// Where the condensed form gives a text, it is the whole-document one; htmlToText tries it first.
std::string wholeDocumentVisibleText(std::string_view html);
std::optional<std::string> condensedDocumentVisibleText(std::string_view html);

// Every "http://" or "https://" link (up to white space, ")", "]", ">", a double quotation mark
// or an apostrophe) longer than kLinkLengthLimit characters, or holding a tracking marker
// ("-2F", "-2B", "%2F", "%2B", "click?", "/track/", "/redirect/"), becomes "[link to HOST]"
// (a leading "www." dropped), or "[link]" when the host is empty.
std::string shortenLinks(std::string_view text);

}  // namespace vt
