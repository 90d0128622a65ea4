#include "triage/text/CondensedHtml.h"

#include "triage/text/HtmlTagTable.h"
#include "triage/text/TextScan.h"

#include <array>
#include <cstring>

namespace vt {
namespace {

using textscan::npos;

// Placeholders: U+F0000..U+FFFFD, then U+100000..U+10FFFD (the noncharacters at the end of each
// plane are left out: gumbo replaces those).
constexpr std::size_t kPlaneSize = 0xFFFE;
constexpr std::size_t kMaxPlaceholders = 2 * kPlaneSize;

// Shorter stretches cost gumbo no more than their placeholder does.
constexpr std::size_t kMinTextPiece = 2;
constexpr std::size_t kMinRawTextPiece = 8;
constexpr std::size_t kMinCommentPiece = 8;
constexpr std::size_t kMinAttributesPiece = 6;

void appendPlaceholder(std::string& out, std::size_t index) {
    const std::uint32_t c = index < kPlaneSize ? 0xF0000 + static_cast<std::uint32_t>(index)
                                               : 0x100000 + static_cast<std::uint32_t>(index - kPlaneSize);
    const char bytes[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 4);
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using textscan::asciiLower;

// The tokenizer's white space (a CR reaches it as LF).
bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool equalsLowered(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (asciiLower(text[i]) != lower[i]) return false;
    return true;
}

enum TokenizerTagFlag : std::uint32_t {
    kTreeDependent = 1,
    kAttributesMatter = 2,
    kEscapableRawText = 4,  // text and character references up to the element's own end tag
    kRawText = 8,           // text up to the element's own end tag
    kStyleSheet = 16,       // raw text that is never shown
    kScript = 32,
    kTemplate = 64,
    kCol = 128,
};

// Start tags after which the tokenizer's reading depends on the tree (kTreeDependent): foreign content,
// a select's own rules and framesets ignore tags that switch the tokenizer elsewhere (as does a
// column group in a template: kTemplate and kCol), and plaintext never ends.
//
// Start tags whose attributes the tree construction reads (kAttributesMatter): the formatting
// elements (three equal ones in a row make the parser forget the first), input ("hidden" changes
// table and frameset handling), isindex (its prompt becomes text), font (whose attributes end
// foreign content), and html, body and head, whose attributes a repeated tag merges into the
// existing element. An "a" is never one of several equal formatting elements: a new one closes the
// open one first.
constexpr HtmlTagTable<128> kTokenizerTags({
    {"svg", kTreeDependent}, {"math", kTreeDependent}, {"select", kTreeDependent}, {"frameset", kTreeDependent},
    {"plaintext", kTreeDependent},
    {"b", kAttributesMatter}, {"big", kAttributesMatter}, {"code", kAttributesMatter}, {"em", kAttributesMatter},
    {"font", kAttributesMatter}, {"i", kAttributesMatter}, {"nobr", kAttributesMatter}, {"s", kAttributesMatter},
    {"small", kAttributesMatter}, {"strike", kAttributesMatter}, {"strong", kAttributesMatter},
    {"tt", kAttributesMatter}, {"u", kAttributesMatter}, {"input", kAttributesMatter},
    {"isindex", kAttributesMatter}, {"html", kAttributesMatter}, {"body", kAttributesMatter},
    {"head", kAttributesMatter}, {"annotation-xml", kAttributesMatter},
    {"title", kEscapableRawText}, {"textarea", kEscapableRawText},
    {"xmp", kRawText}, {"iframe", kRawText}, {"noembed", kRawText}, {"noframes", kRawText},
    {"style", kStyleSheet}, {"script", kScript}, {"template", kTemplate}, {"col", kCol},
});

// Character classes of the text scan.
enum ByteClass : std::uint8_t {
    kText,     // an ordinary character
    kSpace,    // the tokenizer's white space
    kLess,     // "<"
    kAmp,      // "&"
    kLiteral,  // NUL and controls: gumbo drops or replaces them, so they stay as they are
    kHigh,     // the lead of a multi-byte sequence (or a stray byte)
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        std::uint8_t c = kText;
        if (b < 0x20 || b == 0x7F) c = kLiteral;
        if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') c = kSpace;
        if (b == '<') c = kLess;
        if (b == '&') c = kAmp;
        if (b >= 0x80) c = kHigh;
        t[static_cast<std::size_t>(b)] = c;
    }
    return t;
}();

// The length of a well-formed UTF-8 sequence at `i` whose code point gumbo keeps as it is (not a
// C1 control or a noncharacter), else 0.
std::size_t ordinarySequence(std::string_view s, std::size_t i) {
    std::size_t end = i;
    const UChar32 c = textscan::next(s, end);
    if (c <= 0x9F) return 0;  // a bad sequence (negative) or a C1 control
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return 0;  // noncharacters
    return end - i;
}

// Whether the document holds a placeholder code point, or a numeric character reference that
// could give one (or whose digits could overflow gumbo's arithmetic).
bool holdsPlaceholderCharacters(std::string_view s) {
    const char* begin = s.data();
    const std::size_t n = s.size();
    if (std::memchr(begin, 0xF4, n)) return true;
    for (const char* p = static_cast<const char*>(std::memchr(begin, 0xF3, n)); p;) {
        const std::size_t at = static_cast<std::size_t>(p - begin);
        if (at + 1 < n && static_cast<unsigned char>(s[at + 1]) >= 0xB0) return true;
        p = static_cast<const char*>(std::memchr(p + 1, 0xF3, n - at - 1));
    }
    for (const char* p = static_cast<const char*>(std::memchr(begin, '&', n)); p;) {
        std::size_t at = static_cast<std::size_t>(p - begin);
        if (at + 1 < n && s[at + 1] == '#') {
            std::size_t j = at + 2;
            const bool hex = j < n && (s[j] == 'x' || s[j] == 'X');
            if (hex) ++j;
            while (j < n && s[j] == '0') ++j;
            std::uint64_t value = 0;
            std::size_t digits = 0;
            for (; j < n; ++j, ++digits) {
                const char c = s[j];
                unsigned d;
                if (c >= '0' && c <= '9')
                    d = static_cast<unsigned>(c - '0');
                else if (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')
                    d = static_cast<unsigned>(asciiLower(c) - 'a' + 10);
                else
                    break;
                if (digits >= 7) return true;
                value = value * (hex ? 16 : 10) + d;
            }
            if (value >= 0xF0000 && value <= 0x10FFFF) return true;
        }
        p = static_cast<const char*>(std::memchr(p + 1, '&', n - at - 1));
    }
    return false;
}

// One tag read the way the tokenizer reads it, from its "<".
struct Tag {
    std::size_t end = npos;  // just past its ">"; npos when the document ends first
    std::size_t nameBegin = 0, nameEnd = 0;
    std::size_t attributesBegin = 0, attributesEnd = 0;  // what follows the name, up to the ">"
    bool selfClosing = false;
};

Tag readTag(std::string_view s, std::size_t nameBegin) {
    Tag tag;
    const std::size_t n = s.size();
    tag.nameBegin = nameBegin;
    std::size_t i = nameBegin;
    while (i < n && !isTagSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
    tag.nameEnd = tag.attributesBegin = i;
    enum State { beforeName, name, afterName, beforeValue, doubleQuoted, singleQuoted, unquoted, afterQuoted, selfClosing };
    State state = beforeName;
    for (; i < n; ++i) {
        const char c = s[i];
        switch (state) {
            case beforeName:
                if (isTagSpace(c)) break;
                if (c == '/') state = selfClosing;
                else if (c == '>') goto done;
                else state = name;
                break;
            case name:
                if (isTagSpace(c)) state = afterName;
                else if (c == '/') state = selfClosing;
                else if (c == '=') state = beforeValue;
                else if (c == '>') goto done;
                break;
            case afterName:
                if (isTagSpace(c)) break;
                if (c == '/') state = selfClosing;
                else if (c == '=') state = beforeValue;
                else if (c == '>') goto done;
                else state = name;
                break;
            case beforeValue:
                if (isTagSpace(c)) break;
                if (c == '"') state = doubleQuoted;
                else if (c == '\'') state = singleQuoted;
                else if (c == '>') goto done;
                else state = unquoted;
                break;
            case doubleQuoted:
                if (c == '"') state = afterQuoted;
                break;
            case singleQuoted:
                if (c == '\'') state = afterQuoted;
                break;
            case unquoted:
                if (isTagSpace(c)) state = beforeName;
                else if (c == '>') goto done;
                break;
            case afterQuoted:
                if (isTagSpace(c)) state = beforeName;
                else if (c == '/') state = selfClosing;
                else if (c == '>') goto done;
                else state = name;
                break;
            case selfClosing:
                if (c == '>') {
                    tag.selfClosing = true;
                    goto done;
                }
                if (isTagSpace(c)) state = beforeName;
                else if (c != '/') state = name;
                break;
        }
    }
    return tag;  // the document ends inside the tag: gumbo drops it
done:
    tag.attributesEnd = tag.selfClosing ? i - 1 : i;
    tag.end = i + 1;
    return tag;
}

// Where the end tag of a raw-text or escapable raw-text element named `name` starts at or after
// `from`: "</", the name in any case, then white space, "/" or ">".
std::size_t findEndTag(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t at = s.find("</", from); at != npos; at = s.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (after >= s.size()) return npos;
        if (!equalIgnoringCase(s.substr(at + 2, name.size()), name)) continue;
        const char c = s[after];
        if (isTagSpace(c) || c == '/' || c == '>') return at;
    }
    return npos;
}

}  // namespace

class CondensedHtml::Builder {
public:
    explicit Builder(std::string_view html) : s_(html) { out_.reserve(html.size() / 2 + 64); }

    // false when the document holds something the condensing does not cover.
    bool run() {
        const std::size_t n = s_.size();
        std::size_t i = 0;
        while (i < n) {
            i = text(i, n, true);
            if (i >= n) break;
            const std::size_t next = markup(i);
            if (next == kUncovered) return false;
            if (next == kStop) {
                out_.append(s_.substr(i));
                break;
            }
            i = next;
        }
        return true;
    }

    CondensedHtml take() {
        CondensedHtml c;
        c.source_ = s_;
        c.document_ = std::move(out_);
        c.pieces_ = std::move(pieces_);
        return c;
    }

private:
    static constexpr std::size_t kUncovered = npos;
    static constexpr std::size_t kStop = npos - 1;

    bool placeholder(std::size_t begin, std::size_t end, Kind kind) {
        if (pieces_.size() >= kMaxPlaceholders) return false;
        appendPlaceholder(out_, pieces_.size());
        pieces_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin), kind});
        return true;
    }

    // A run of white space: gumbo treats every such character alike, but for one thing: a line
    // feed right after <pre>, <listing> or <textarea> is dropped. So the run keeps whether it
    // starts with a line break and whether more follows.
    void space(std::size_t begin, std::size_t end) {
        if (begin == end) return;
        if (end - begin == 1) {
            out_.push_back(s_[begin] == '\r' ? '\n' : s_[begin]);
            return;
        }
        const bool lineBreak = s_[begin] == '\r' || s_[begin] == '\n';
        const bool single = end - begin == 2 && s_[begin] == '\r' && s_[begin + 1] == '\n';
        out_.push_back(lineBreak ? '\n' : ' ');
        if (!single) out_.push_back(' ');
    }

    // Ordinary text from its first to its last non-space character.
    void core(std::size_t begin, std::size_t end) {
        if (end - begin < kMinTextPiece || !placeholder(begin, end, Kind::text)) out_.append(s_.substr(begin, end - begin));
    }

    void flush(std::size_t stretch, std::size_t firstText, std::size_t textEnd, std::size_t end) {
        if (firstText == npos) {
            space(stretch, end);
            return;
        }
        space(stretch, firstText);
        core(firstText, textEnd);
        space(textEnd, end);
    }

    // Whether the "<" at `i` begins markup in the data state.
    bool beginsMarkup(std::size_t i) const {
        if (i + 1 >= s_.size()) return false;
        const char c = s_[i + 1];
        return isAsciiAlpha(c) || c == '/' || c == '!' || c == '?';
    }

    // Condenses the character data in [i, end). In the data state (`data`), it stops at a "<"
    // that begins markup and returns where that is. Character references stay as they are: gumbo
    // decodes them, and a reference can stand for white space.
    std::size_t text(std::size_t i, std::size_t end, bool data) {
        std::size_t stretch = i;
        std::size_t firstText = npos;
        std::size_t textEnd = i;
        while (i < end) {
            const auto b = static_cast<unsigned char>(s_[i]);
            const std::uint8_t cls = kByteClasses[b];
            if (cls == kText) {
                if (firstText == npos) firstText = i;
                ++i;
                textEnd = i;
                continue;
            }
            if (cls == kSpace) {
                ++i;
                continue;
            }
            if (cls == kHigh) {
                if (const std::size_t len = ordinarySequence(s_, i)) {
                    if (firstText == npos) firstText = i;
                    i += len;
                    textEnd = i;
                    continue;
                }
            } else if (cls == kLess) {
                if (!data || !beginsMarkup(i)) {
                    if (firstText == npos) firstText = i;
                    ++i;
                    textEnd = i;
                    continue;
                }
                flush(stretch, firstText, textEnd, i);
                return i;
            }
            flush(stretch, firstText, textEnd, i);
            if (cls == kAmp) {
                std::size_t j = i + 1;
                while (j < end && (isAsciiAlpha(s_[j]) || (s_[j] >= '0' && s_[j] <= '9') || s_[j] == '#')) ++j;
                if (j < end && s_[j] == ';') ++j;
                out_.append(s_.substr(i, j - i));
                i = j;
            } else {
                out_.push_back(s_[i]);
                ++i;
            }
            stretch = i;
            firstText = npos;
            textEnd = i;
        }
        flush(stretch, firstText, textEnd, end);
        return end;
    }

    // Everything from `begin` to just past the ">" at or after `from`, as one comment.
    std::size_t bogusComment(std::size_t begin, std::size_t from) {
        const std::size_t close = s_.find('>', from);
        if (close == npos) return kStop;
        comment(begin, from, close, close + 1);
        return close + 1;
    }

    // A comment token from `begin` to `end`, its content [contentBegin, contentEnd).
    void comment(std::size_t begin, std::size_t contentBegin, std::size_t contentEnd, std::size_t end) {
        if (contentEnd - contentBegin >= kMinCommentPiece && pieces_.size() < kMaxPlaceholders) {
            out_.append("<!--");
            placeholder(contentBegin, contentEnd, Kind::comment);
            out_.append("-->");
        } else {
            out_.append(s_.substr(begin, end - begin));
        }
    }

    // The markup at the "<" at `i`; returns where the data state resumes, kStop to copy the rest
    // as it is, or kUncovered.
    std::size_t markup(std::size_t i) {
        const std::size_t n = s_.size();
        const char c = s_[i + 1];
        if (isAsciiAlpha(c)) return startTag(i);
        if (c == '/') {
            if (i + 2 >= n) return kStop;
            if (isAsciiAlpha(s_[i + 2])) {
                const Tag tag = readTag(s_, i + 2);
                if (tag.end == npos) return kStop;
                out_.append(s_.substr(i, tag.end - i));
                return tag.end;
            }
            if (s_[i + 2] == '>') {
                out_.append("</>");
                return i + 3;
            }
            return bogusComment(i, i + 2);
        }
        if (c == '!') {
            if (s_.compare(i + 2, 2, "--") == 0) return commentAt(i);
            if (i + 9 <= n && equalsLowered(s_.substr(i + 2, 7), "doctype")) {
                const std::size_t close = s_.find('>', i + 9);
                if (close == npos) return kStop;
                out_.append(s_.substr(i, close + 1 - i));
                return close + 1;
            }
            return bogusComment(i, i + 2);
        }
        return bogusComment(i, i + 1);  // "<?"
    }

    std::size_t commentAt(std::size_t i) {
        const std::size_t content = i + 4;
        // "<!-->" and "<!--->" end at once.
        if (s_.compare(content, 1, ">") == 0) {
            out_.append("<!-->");
            return content + 1;
        }
        if (s_.compare(content, 2, "->") == 0) {
            out_.append("<!--->");
            return content + 2;
        }
        for (std::size_t at = s_.find("--", content); at != npos; at = s_.find("--", at + 1)) {
            if (s_.compare(at + 2, 1, ">") == 0) {
                comment(i, content, at, at + 3);
                return at + 3;
            }
            if (s_.compare(at + 2, 2, "!>") == 0) {
                comment(i, content, at, at + 4);
                return at + 4;
            }
        }
        return kStop;
    }

    std::size_t startTag(std::size_t i) {
        const Tag tag = readTag(s_, i + 1);
        if (tag.end == npos) return kStop;
        const std::string_view rawName = s_.substr(tag.nameBegin, tag.nameEnd - tag.nameBegin);
        const std::uint32_t flags = kTokenizerTags.flags(rawName);
        if (flags & kTreeDependent) return kUncovered;
        // A col straight inside a template leaves the template open in the column-group mode,
        // which drops raw-text tags without switching the tokenizer.
        if (flags & kTemplate) sawTemplate_ = true;
        if (flags & kCol) sawCol_ = true;
        if (sawTemplate_ && sawCol_) return kUncovered;

        const std::size_t attributesLength = tag.attributesEnd - tag.attributesBegin;
        if (attributesLength >= kMinAttributesPiece && !(flags & kAttributesMatter) && pieces_.size() < kMaxPlaceholders) {
            out_.push_back('<');
            out_.append(rawName);
            out_.push_back(' ');
            placeholder(tag.attributesBegin, tag.attributesEnd, Kind::attributes);
            out_.append(tag.selfClosing ? "/>" : ">");
        } else {
            out_.append(s_.substr(i, tag.end - i));
        }

        // Elements whose content the tokenizer reads as text up to their own end tag.
        const std::size_t contentBegin = tag.end;
        if (flags & (kEscapableRawText | kRawText)) {
            const std::size_t close = findEndTag(s_, contentBegin, rawName);
            const std::size_t contentEnd = close == npos ? s_.size() : close;
            text(contentBegin, contentEnd, false);
            return contentEnd;
        }
        if (flags & (kStyleSheet | kScript)) {
            const std::size_t close = findEndTag(s_, contentBegin, rawName);
            const std::size_t contentEnd = close == npos ? s_.size() : close;
            const std::string_view content = s_.substr(contentBegin, contentEnd - contentBegin);
            // "<!--" in a script starts the escaped states, where "<script" nests; not covered.
            if ((flags & kScript) && content.find("<!--") != npos) return stopAt(contentBegin);
            if (content.size() >= kMinRawTextPiece && pieces_.size() < kMaxPlaceholders)
                placeholder(contentBegin, contentEnd, Kind::rawText);
            else
                out_.append(content);
            return contentEnd;
        }
        return tag.end;
    }

    // Copies everything from `at` on as it is.
    std::size_t stopAt(std::size_t at) {
        out_.append(s_.substr(at));
        return s_.size();
    }

    std::string_view s_;
    std::string out_;
    std::vector<Piece> pieces_;
    bool sawTemplate_ = false;
    bool sawCol_ = false;
};

std::optional<CondensedHtml> CondensedHtml::of(std::string_view html) {
    if (html.size() > UINT32_MAX || holdsPlaceholderCharacters(html)) return std::nullopt;
    Builder builder(html);
    if (!builder.run()) return std::nullopt;
    return builder.take();
}

std::optional<std::size_t> CondensedHtml::placeholderAt(std::string_view text, std::size_t& i) {
    if (i + 4 > text.size()) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    std::size_t plane;
    if (p[0] == 0xF3 && p[1] >= 0xB0 && p[1] <= 0xBF)
        plane = 0;
    else if (p[0] == 0xF4 && p[1] >= 0x80 && p[1] <= 0x8F)
        plane = 1;
    else
        return std::nullopt;
    if ((p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return std::nullopt;
    const std::size_t offset = (static_cast<std::size_t>(p[1] & 0x0F) << 12) | (static_cast<std::size_t>(p[2] & 0x3F) << 6) |
                               (p[3] & 0x3F);
    if (offset >= kPlaneSize) return std::nullopt;
    i += 4;
    return plane * kPlaneSize + offset;
}

bool CondensedHtml::mayHoldPlaceholder(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0xF3) return true;
    return false;
}

}  // namespace vt
