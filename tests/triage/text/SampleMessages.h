#pragma once

#include <cstddef>
#include <string>

// Realistic messages for the extraction benchmark and for the tests that compare two ways of
// reading them: large newsletters (hand-written and e-mail-builder HTML), a receipt with an
// attachment, a personal reply.
namespace vt::samples {

std::string quotedPrintable(const std::string& text);  // CR LF line ends, soft breaks at 76
std::string base64(const std::string& bytes);          // lines of 76 characters

// About `bytes` bytes of HTML: a style sheet in the head, a hidden preview text, and article
// blocks in nested tables with tracking links and images.
std::string newsletterHtml(std::size_t bytes);
// About `bytes` bytes of HTML as e-mail builders write it: an XHTML doctype, Outlook conditional
// comments, indented nested tables, inline styles on every element, font and span tags, character
// references, buttons made of tables, a footer with an unsubscribe link.
std::string builderNewsletterHtml(std::size_t bytes);

std::string alternativeNewsletter(std::size_t htmlBytes);  // multipart/alternative, plain and HTML
std::string htmlOnlyNewsletter(std::size_t htmlBytes);     // one text/html body, base64
std::string builderHtmlOnlyNewsletter(std::size_t htmlBytes);  // one text/html body, quoted-printable
std::string receiptWithAttachment();
std::string personalMessage();

}  // namespace vt::samples
