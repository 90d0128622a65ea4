#include "triage/text/EmailText.h"

#include "platform/Crypto.h"
#include "platform/EncodedWords.h"
#include "platform/Text.h"
#include "triage/text/HtmlText.h"
#include "triage/text/TextScan.h"

#include <unicode/uchar.h>

#include <functional>
#include <vector>

namespace vt {
namespace {

using textscan::isLineBreak;
using textscan::isWhiteSpace;

using textscan::npos;

UChar32 foldCase(UChar32 c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

// The index just past the next line terminator at or after `pos` (CR LF counts as one), or npos.
std::size_t nextLineStart(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b == '\n' || b == '\v' || b == '\f') return pos + 1;
        if (b == '\r') return (pos + 1 < s.size() && s[pos + 1] == '\n') ? pos + 2 : pos + 1;
        if (b < 0x80) {
            ++pos;
            continue;
        }
        const UChar32 c = textscan::next(s, pos);
        if (isLineBreak(c)) return pos;
    }
    return npos;
}

// When the line at `pos` begins with `name` and a colon, the index of the colon.
std::optional<std::size_t> nameFollowedByColon(std::string_view block, std::size_t pos, std::string_view name) {
    std::size_t i = pos;
    std::size_t j = 0;
    while (j < name.size()) {
        if (i >= block.size()) return std::nullopt;
        const UChar32 want = textscan::next(name, j);
        const UChar32 have = textscan::next(block, i);
        if (want == have) continue;
        if (want < 0 || have < 0 || foldCase(want) != foldCase(have)) return std::nullopt;
    }
    if (i < block.size() && block[i] == ':') return i;
    return std::nullopt;
}

// The value after the colon: a run of white space and line breaks as long as possible, then the
// rest of that line; when only white space follows up to the end, its last character that is no
// line break (nullopt when there is none).
std::optional<std::string_view> valueAfterColon(std::string_view block, std::size_t colon) {
    const std::size_t runBegin = colon + 1;
    std::size_t e = runBegin;
    while (e < block.size()) {
        std::size_t k = e;
        if (!isWhiteSpace(textscan::next(block, k))) break;
        e = k;
    }
    if (e < block.size()) {
        std::size_t v = e;
        while (v < block.size()) {
            std::size_t k = v;
            if (isLineBreak(textscan::next(block, k))) break;
            v = k;
        }
        return block.substr(e, v - e);
    }
    for (std::size_t k = e; k > runBegin;) {
        std::size_t p = k;
        if (!isLineBreak(textscan::previous(block, p))) return block.substr(p, k - p);
        k = p;
    }
    return std::nullopt;
}

std::string validUTF8(std::string text) {
    if (text::isValidUTF8(text)) return text;
    return text::sanitizeUTF8(text);
}

bool isFieldNameChar(char c) { return c > ' ' && c < 0x7F && c != ':'; }

// Whether `head` reads as an RFC 822 header block: field lines, each optionally folded.
bool looksLikeHeaderBlock(std::string_view head) {
    bool first = true;
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t eol = head.find('\n', pos);
        if (eol == npos) eol = head.size();
        std::string_view line = head.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol + 1;
        if (!first && !line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
        std::size_t n = 0;
        while (n < line.size() && isFieldNameChar(line[n])) ++n;
        if (n == 0 || n >= line.size() || line[n] != ':') return false;
        first = false;
    }
    return !first;
}

// The undecoded fallback of a single body: when it still starts with a header block (ended by
// the first LF LF, else the first CR LF CR LF), what follows that block; otherwise the body whole.
std::string_view withoutLeadingHeaderBlock(std::string_view raw) {
    std::size_t headEnd = raw.find("\n\n");
    std::size_t after = headEnd + 2;
    if (headEnd == npos) {
        headEnd = raw.find("\r\n\r\n");
        if (headEnd == npos) return raw;
        after = headEnd + 4;
    }
    return looksLikeHeaderBlock(raw.substr(0, headEnd)) ? raw.substr(after) : raw;
}

// Media types and their parameters' names are ASCII and compared without regard to case.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lowerB[i]) return false;
    }
    return true;
}

BodyText undecodable() { return {std::string(kUndecodableBodyText), false}; }

// Valid UTF-8 without control characters other than tab, line feed, form feed and carriage return.
bool readsAsText(std::string_view bytes) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\f' && b != '\r') || b == 0x7F) return false;
    }
    return text::isValidUTF8(bytes);
}

// The declared content type, or text/plain, the default of a part that declares none. (A digest's
// untyped parts are messages by that format's default; read as text, as always, they give the
// embedded message's text.)
MimeMessage::ContentType typeOf(const MimeMessage::Part& part) {
    if (auto declared = part.contentType()) return *declared;
    return {"text", "plain"};
}

bool isHtmlType(const MimeMessage::ContentType& type) { return equalsIgnoringASCIICase(type.subtype, "html"); }

// The text of decoded bytes in the byte decoding order; a window cut short is read without the
// UTF-8 sequence its end cut.
std::optional<std::string> inDecodingOrder(const MimeMessage::Decoded& decoded) {
    if (!decoded.whole) {
        const std::string_view start = textscan::withoutCutSequence(decoded.bytes);
        if (text::isValidUTF8(start)) return std::string(start);
    }
    return text::decodeWithFallbacks(decoded.bytes);
}

// The first `window` bytes of `text`, without a UTF-8 sequence the cut leaves short.
std::string_view windowOf(std::string_view text, std::size_t window) {
    if (text.size() <= window) return text;
    return textscan::withoutCutSequence(text.substr(0, window));
}

BodyText singleBodyText(const MimeMessage::Part& body, const ExtractionLimits& limits) {
    // The body as written is searched where it lies in the message; an embedded message, which
    // lies nowhere as one stretch, as far as the window of the text taken from it.
    std::string copy;
    std::string_view raw;
    if (auto inText = body.rawBodyInText()) {
        raw = *inText;
    } else {
        auto start = body.rawBody(limits.textWindow);
        if (start) copy = std::move(start->bytes);
        raw = !start || start->whole ? std::string_view(copy) : textscan::withoutCutSequence(copy);
    }
    if (raw.find("--") != npos && (raw.find("Content-Type: text/plain") != npos ||
                                   raw.find("Content-Type: text/html") != npos)) {
        if (auto text = extractBase64PlainText(raw)) return {*text, false};
    }
    const MimeMessage::ContentType type = typeOf(body);
    if (!equalsIgnoringASCIICase(type.type, "text") && !equalsIgnoringASCIICase(type.type, "message")) {
        // An image, an encrypted or signed blob, a document: its bytes are no text for anyone to
        // read. Only a body that turns out to be plain UTF-8 text (JSON, an armoured key) is kept.
        auto bytes = body.decodedBytes(limits.textWindow);
        if (!bytes) return undecodable();
        const std::string_view start = bytes->whole ? std::string_view(bytes->bytes) : textscan::withoutCutSequence(bytes->bytes);
        if (readsAsText(start)) return {std::string(start), false};
        return undecodable();
    }
    const bool html = isHtmlType(type);
    const std::size_t window = html ? limits.htmlWindow : limits.textWindow;
    // The decoded text of a single body is the body alone: no header block left to cut.
    if (auto text = body.decodedText(window)) return {std::move(text->bytes), html};
    if (auto bytes = body.decodedBytes(window))
        if (auto text = inDecodingOrder(*bytes)) return {*text, html};
    return {validUTF8(std::string(windowOf(withoutLeadingHeaderBlock(raw), window))), html};
}

struct Leaf {
    MimeMessage::Part part;
    MimeMessage::ContentType type;  // typeOf the part
};

// The parts below `multipart` in depth-first order: a nested multipart stands for its own parts,
// down to `maxDepth` levels; a multipart deeper than that is kept as a part that yields nothing.
void collectLeaves(const MimeMessage::Part& multipart, std::size_t depth, const ExtractionLimits& limits,
                   std::vector<Leaf>& out) {
    for (const auto& child : multipart.children()) {
        if (out.size() >= limits.maxParts) return;
        if (child.isMultipart() && depth < limits.maxDepth) {
            collectLeaves(child, depth + 1, limits, out);
        } else {
            out.push_back(Leaf{child, typeOf(child)});
        }
    }
}

std::optional<MimeMessage::Decoded> nonBlank(std::optional<MimeMessage::Decoded> text) {
    if (text && textscan::isBlank(text->bytes)) return std::nullopt;
    return text;
}

std::optional<MimeMessage::Decoded> bytesInDecodingOrder(const MimeMessage::Part& part, std::size_t window) {
    auto bytes = part.decodedBytes(window);
    if (!bytes) return std::nullopt;
    auto text = inDecodingOrder(*bytes);
    if (!text) return std::nullopt;
    return MimeMessage::Decoded{std::move(*text), bytes->whole};
}

// capBodyText of a part's text as far as its window: a window that left some of the part unread
// is marked as cut even where its own characters are within the cap.
std::string capped(const MimeMessage::Decoded& text) {
    std::string out = capBodyText(text.bytes);
    if (!text.whole && out.size() == text.bytes.size()) out.append(kTruncationMarker);
    return out;
}

bool isAttachment(const MimeMessage::Part& part) {
    const auto disposition = part.dispositionType();
    return disposition && equalsIgnoringASCIICase(*disposition, "attachment");
}

// A part's text as the body: a plain one capped; an HTML one as its source within its window,
// since the cap counts the characters of its visible text (plainBodyText), not of its markup.
BodyText partBody(MimeMessage::Decoded&& text, bool html) {
    if (html) return BodyText{std::move(text.bytes), true, true, text.whole};
    return BodyText{capped(text), false};
}

// The first readable part among `leaves`: plain, then HTML, then a calendar, then any textual part.
std::optional<BodyText> firstReadable(const std::vector<const Leaf*>& leaves, const ExtractionLimits& limits,
                                      const std::function<bool()>& expired) {
    const std::size_t window = limits.textWindow;
    // An HTML part is read as far as an HTML single body: its visible text may come late.
    const auto windowFor = [&](const Leaf& leaf) { return isHtmlType(leaf.type) ? limits.htmlWindow : window; };
    const auto firstWithSubtype = [&](std::string_view subtype) -> const Leaf* {
        for (const Leaf* leaf : leaves)
            if (equalsIgnoringASCIICase(leaf->type.subtype, subtype)) return leaf;
        return nullptr;
    };

    // A part that holds only white space yields nothing, so that an empty plain alternative does
    // not hide the HTML one.
    for (std::string_view subtype : {"plain", "html"}) {
        if (expired()) return undecodable();
        const bool html = subtype == "html";
        if (const Leaf* leaf = firstWithSubtype(subtype)) {
            if (auto text = nonBlank(leaf->part.decodedText(windowFor(*leaf)))) return partBody(std::move(*text), html);
            if (auto text = nonBlank(bytesInDecodingOrder(leaf->part, windowFor(*leaf))))
                return partBody(std::move(*text), html);
        }
    }
    if (const Leaf* leaf = firstWithSubtype("calendar"); leaf && !expired()) {
        if (auto text = nonBlank(leaf->part.decodedText(window)))
            return BodyText{capBodyText(calendarSummary(text->bytes)), false};
        if (auto text = nonBlank(bytesInDecodingOrder(leaf->part, window)))
            return BodyText{capBodyText(calendarSummary(text->bytes)), false};
    }

    const auto isText = [](const Leaf& leaf) {
        return !leaf.part.isMultipart() && equalsIgnoringASCIICase(leaf.type.type, "text");
    };
    for (const Leaf* leaf : leaves) {
        if (expired()) return undecodable();
        if (!isText(*leaf)) continue;
        if (auto text = nonBlank(leaf->part.decodedText(windowFor(*leaf))))
            return partBody(std::move(*text), isHtmlType(leaf->type));
    }
    for (const Leaf* leaf : leaves) {
        if (expired()) return undecodable();
        if (!isText(*leaf)) continue;
        if (auto text = nonBlank(bytesInDecodingOrder(leaf->part, windowFor(*leaf))))
            return partBody(std::move(*text), isHtmlType(leaf->type));
    }
    return std::nullopt;
}

BodyText multipartText(const MimeMessage::Part& root, const ExtractionLimits& limits,
                       std::chrono::steady_clock::time_point deadline) {
    std::vector<Leaf> leaves;
    collectLeaves(root, 1, limits, leaves);
    const std::function<bool()> expired = [&] { return std::chrono::steady_clock::now() >= deadline; };

    // Attachments are not the body: a text file attached to the message is read only when
    // nothing of the message's own gives text.
    std::vector<const Leaf*> own, attached;
    for (const auto& leaf : leaves) (isAttachment(leaf.part) ? attached : own).push_back(&leaf);
    if (auto text = firstReadable(own, limits, expired)) return *text;
    if (auto text = firstReadable(attached, limits, expired)) return *text;
    return undecodable();
}

}  // namespace

std::string_view headerBlock(std::string_view message) {
    if (std::size_t at = message.find("\r\n\r\n"); at != npos) return message.substr(0, at);
    if (std::size_t at = message.find("\n\n"); at != npos) return message.substr(0, at);
    return message;
}

std::string_view bodyAfterHeaderBlock(std::string_view message) {
    if (std::size_t at = message.find("\r\n\r\n"); at != npos) return message.substr(at + 4);
    if (std::size_t at = message.find("\n\n"); at != npos) return message.substr(at + 2);
    return message;
}

std::optional<std::string> headerValue(std::string_view name, std::string_view message) {
    return headerValueInBlock(name, headerBlock(message));
}

std::optional<std::string> headerValueInBlock(std::string_view name, std::string_view block) {
    if (name.empty()) return std::nullopt;
    for (std::size_t pos = 0; pos != npos && pos < block.size(); pos = nextLineStart(block, pos)) {
        const auto colon = nameFollowedByColon(block, pos, name);
        if (!colon) continue;
        const auto value = valueAfterColon(block, *colon);
        if (!value) return std::nullopt;
        return validUTF8(decodeEncodedWords(text::trimWhitespaceAndNewlines(*value)));
    }
    return std::nullopt;
}

std::string extractBodyText(std::string_view message) { return extractBody(message).text; }

std::string extractBodyText(std::string_view message, const ExtractionLimits& limits) {
    return extractBody(message, limits).text;
}

BodyText extractBody(std::string_view message, const ExtractionLimits& limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.timeBudget;
    const auto parsed = MimeMessage::parse(message, limits.mime);
    if (!parsed) return undecodable();
    const auto body = parsed->body();
    if (!body) return undecodable();
    if (!body->isMultipart()) return singleBodyText(*body, limits);
    if (body->children().empty()) return undecodable();
    return multipartText(*body, limits, deadline);
}

std::string plainBodyText(std::string_view message) {
    const BodyText body = extractBody(message);
    if (!body.capsVisibleText) return htmlToTextWithin(body.text, body.isHtml, kBodyTextBytes);
    // The cut and its marker stay within kBodyTextBytes, however many bytes the characters take.
    TextStart visible = htmlToTextStart(body.text, true, kBodyTextBytes - kTruncationMarker.size());
    return capped(MimeMessage::Decoded{std::move(visible.text), visible.whole && body.whole});
}

std::optional<std::string> extractBase64PlainText(std::string_view body) {
    std::size_t sectionBegin = 0;
    while (sectionBegin <= body.size()) {
        const std::size_t separator = body.find("\n--", sectionBegin);
        const std::size_t sectionEnd = separator == npos ? body.size() : separator;
        const std::string_view section = body.substr(sectionBegin, sectionEnd - sectionBegin);
        sectionBegin = separator == npos ? body.size() + 1 : separator + 3;

        if (section.find("Content-Type: text/plain") == npos) continue;
        std::string joined;
        bool pastBlankLine = false;
        // Lines are joined until they hold the base64 of one byte more than the window.
        const std::size_t wanted = (kBodyTextBytes + 1 + 2) / 3 * 4;
        std::size_t symbols = 0;
        for (std::size_t pos = 0; pos <= section.size() && symbols < wanted;) {
            std::size_t eol = section.find('\n', pos);
            if (eol == npos) eol = section.size();
            const std::string_view line = section.substr(pos, eol - pos);
            pos = eol + 1;
            if (!pastBlankLine) {
                pastBlankLine = textscan::isBlank(line);
                continue;
            }
            if (line.starts_with("--")) continue;
            joined.append(line);
            for (char c : line)
                if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
                    ++symbols;
        }
        if (joined.empty()) continue;
        const std::string_view encoded = base64StartFor(joined, kBodyTextBytes + 1);
        auto bytes = base64DecodeSkippingUnknown(encoded);
        if (!bytes) continue;
        std::string_view decoded = *bytes;
        if (decoded.size() > kBodyTextBytes) decoded = textscan::withoutCutSequence(decoded.substr(0, kBodyTextBytes));
        if (text::isValidUTF8(decoded)) return capBodyText(decoded);
    }
    return std::nullopt;
}

std::string calendarSummary(std::string_view icalendar) {
    std::optional<std::string> summary, location, start, end;
    const auto valueAfterFirstColon = [](std::string_view line) {
        return text::trimWhitespace(line.substr(line.find(':') + 1));
    };
    std::size_t pos = 0;
    while (pos < icalendar.size()) {
        std::size_t lineEnd = pos;
        std::size_t next = icalendar.size();
        for (std::size_t i = pos; i < icalendar.size();) {
            const std::size_t at = i;
            const UChar32 c = textscan::next(icalendar, i);
            if (isLineBreak(c)) {
                lineEnd = at;
                next = (c == '\r' && i < icalendar.size() && icalendar[i] == '\n') ? i + 1 : i;
                break;
            }
            lineEnd = i;
        }
        const std::string line = text::trimWhitespace(icalendar.substr(pos, lineEnd - pos));
        pos = next;
        if (line.find(':') == std::string::npos) continue;
        if (line.starts_with("SUMMARY"))
            summary = valueAfterFirstColon(line);
        else if (line.starts_with("LOCATION"))
            location = valueAfterFirstColon(line);
        else if (line.starts_with("DTSTART"))
            start = valueAfterFirstColon(line);
        else if (line.starts_with("DTEND"))
            end = valueAfterFirstColon(line);
    }

    std::string out(kCalendarHeading);
    if (summary) out += "\nEvent: " + *summary;
    if (location) out += "\nLocation: " + *location;
    if (start) {
        if (end)
            out += "\nTime: " + *start + " to " + *end;
        else
            out += "\nStart: " + *start;
    }
    return out;
}

std::string capBodyText(std::string_view text) {
    // A character is at least one byte, so a short text needs no counting.
    if (text.size() <= kBodyCharacterCap) return std::string(text);
    std::string head = text::prefix(text, kBodyCharacterCap);
    if (head.size() == text.size()) return head;
    head.append(kTruncationMarker);
    return head;
}

}  // namespace vt
