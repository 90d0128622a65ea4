/*
 * Turns a message body that may be HTML into plain text and swaps long or tracking links for short
 * markers. htmlToText has a cheap tag scan pick a prefix whose nesting the parser can bear, parses
 * that prefix with gumbo, walks the tree into a collector that collapses white space, and hands
 * the result to shortenLinks. Text without both angle brackets, or whose tree shows nothing, goes
 * to shortenLinks as it came. The functions share no mutable state, and most pass views into the
 * caller's text, which has to stay alive during the call.
 */
#include "triage/HtmlText.h"

#include "platform/Text.h"
#include "triage/TextScan.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace vt {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kMaxHtmlBytes = 4 * 1024 * 1024;
// gumbo's tree building is quadratic in the depth of open elements; a few hundred levels is far
// beyond any real message and still costs nothing.
constexpr std::size_t kMaxOpenElements = 512;
// How far below the top of the open elements an end tag is looked for.
constexpr std::size_t kEndTagReach = 64;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds the first argument only, so the second must already be in lower case: a capital in it can
// match nothing.
bool equalsIgnoringCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != lowerB[i]) return false;
    return true;
}

// Folds both sides, because both names come from the markup as written: "DIV" has to pair with
// "div".
bool equalNamesIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_' || c == '.';
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalsIgnoringCase(name, n); });
}

// These have no end tag. Were they counted as open, 600 line breaks in a row would look like 600
// levels and cut the text short.
bool isVoidElement(std::string_view name) {
    return isOneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                          "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame"});
}

// Elements whose content is raw text up to their own end tag.
bool isRawTextElement(std::string_view name) {
    return isOneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes",
                          "plaintext"});
}

// Elements that an open one of the same name closes implicitly.
bool closesItsSibling(std::string_view name) {
    // Lists and tables often leave out these end tags; without this rule every unclosed item would
    // add a level to the estimate.
    return isOneOf(name, {"p", "li", "dt", "dd", "option", "tr", "td", "th"});
}

bool isForeignRoot(std::string_view name) { return isOneOf(name, {"svg", "math"}); }

// The length of the document prefix that keeps the open elements (as a forgiving tag scan
// estimates them) within kMaxOpenElements.
std::size_t boundedDocumentLength(std::string_view html) {
    // Views into html with the case as written, innermost element last.
    std::vector<std::string_view> open;
    std::size_t foreignRoots = 0;  // open svg and math elements
    // The searches below run over the whole of html, but a tag starting at n or later ends the
    // loop, so the result never exceeds n.
    const std::size_t n = std::min(html.size(), kMaxHtmlBytes);
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != npos && pos < n) {
        const std::size_t tagStart = pos;
        if (html.compare(pos, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", pos + 4);
            // With no end marker there are no further tags to count, so the scan stops and
            // everything up to n is kept.
            if (end == npos) break;
            pos = end + 3;
            continue;
        }
        const bool endTag = pos + 1 < n && html[pos + 1] == '/';
        std::size_t nameBegin = pos + (endTag ? 2 : 1);
        // A '<' without a letter after it, as in "1 < 2" or a doctype, opens nothing; the scan
        // resumes one byte on.
        if (nameBegin >= n || !isNameStart(html[nameBegin])) {
            pos = tagStart + 1;
            continue;
        }
        std::size_t nameEnd = nameBegin;
        while (nameEnd < n && isNameChar(html[nameEnd])) ++nameEnd;
        const std::string_view name = html.substr(nameBegin, nameEnd - nameBegin);
        const std::size_t close = html.find('>', nameEnd);
        if (close == npos) break;
        pos = close + 1;
        if (endTag) {
            // The limited reach bounds the work for stray end tags, and one without a match in
            // reach is ignored. With div, table and td open, "</table>" matches at k = 1, pops td
            // and table, and leaves div.
            const std::size_t reach = std::min(open.size(), kEndTagReach);
            for (std::size_t k = 0; k < reach; ++k) {
                if (equalNamesIgnoringCase(open[open.size() - 1 - k], name)) {
                    // The names have to be read before resize() drops them, or foreignRoots would
                    // stay too high and "/>" would go on closing plain HTML elements.
                    for (std::size_t popped = open.size() - 1 - k; popped < open.size(); ++popped)
                        if (isForeignRoot(open[popped])) --foreignRoots;
                    open.resize(open.size() - 1 - k);
                    break;
                }
            }
            continue;
        }
        if (isVoidElement(name)) continue;
        // "/>" closes an element only inside SVG and MathML; HTML ignores it ("<div/>" stays open).
        if (html[close - 1] == '/' && foreignRoots > 0) continue;
        if (isRawTextElement(name)) {
            // Skip to the element's own end tag, whatever markup its content holds.
            std::size_t search = pos;
            // Stops on the '<' of the end tag, which the main loop then reads as an ordinary end
            // tag. It pops nothing of this name, since raw text elements are not pushed onto open.
            while ((search = html.find("</", search)) != npos) {
                if (equalNamesIgnoringCase(html.substr(search + 2, name.size()), name)) break;
                search += 2;
            }
            if (search == npos) break;
            pos = search;
            continue;
        }
        // The new element takes the place of the one it closes, so the depth stays the same: after
        // "<li>a<li>b" a single li is open.
        if (!open.empty() && closesItsSibling(name) && equalNamesIgnoringCase(open.back(), name)) continue;
        open.push_back(name);
        if (isForeignRoot(name)) ++foreignRoots;
        // The 513th open element trips this, and the cut falls just before its '<', so the prefix
        // does not end inside a tag.
        if (open.size() > kMaxOpenElements) return tagStart;
    }
    return n;
}

// The walk does not enter these, so everything nested in them is left out too, a title in the head
// included.
bool isSkippedElement(GumboTag tag) {
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TEMPLATE ||
           tag == GUMBO_TAG_NOSCRIPT;
}

// A boundary is set before and after each of these, which keeps the words of neighbouring cells,
// items and lines apart.
bool isBlockElement(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_BR: case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_DD:
        case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV:
        case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM: case GUMBO_TAG_H1:
        case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_LI:
        case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P:
        case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TD:
        case GUMBO_TAG_TH: case GUMBO_TAG_TR: case GUMBO_TAG_UL: case GUMBO_TAG_OPTION:
        case GUMBO_TAG_LEGEND: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
            return true;
        default:
            return false;
    }
}

// Characters that take no room on screen and would otherwise reach the model as noise (the
// padding that newsletters put after their preview text, soft hyphens, byte-order marks).
bool isInvisible(UChar32 c) {
    // The zero-width joiner U+200D is not in the list, so emoji sequences built with it stay
    // whole.
    return c == 0x200B || c == 0x200C || c == 0x2060 || c == 0xFEFF || c == 0x034F || c == 0x00AD;
}

// Collects text with white space collapsed on the fly: no leading, trailing or double spaces.
class VisibleText {
public:
    // Only notes that a space is due. append() writes it once a visible character follows, so
    // repeated boundaries give one space and a trailing one gives none.
    void boundary() { pendingSpace_ = true; }
    void append(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t at = i;
            const UChar32 c = textscan::next(text, i);
            if (textscan::isWhiteSpace(c)) {
                pendingSpace_ = true;
                continue;
            }
            // Leaves pendingSpace_ as it is, so a space, a U+200B and another space between two
            // words still come out as one space.
            if (isInvisible(c)) continue;
            // While out_ is empty the pending space is dropped, which is what keeps leading white
            // space out.
            if (pendingSpace_ && !out_.empty()) out_.push_back(' ');
            pendingSpace_ = false;
            out_.append(text.substr(at, i - at));
        }
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool pendingSpace_ = false;
};

// Walks the tree depth first with a stack of its own instead of recursion, so deep nesting uses
// heap and not the thread's stack. A failed parse gives an empty string, which makes htmlToText
// fall back to the raw text.
std::string visibleText(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // gumbo keeps a copy of the open elements for every recorded error
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output) return {};

    VisibleText text;
    struct Frame {
        const GumboNode* node;
        // Index of the child to visit next, so that a node resumes where it stopped once a child's
        // subtree is done.
        unsigned int next;
    };
    std::vector<Frame> stack{{output->document, 0}};
    while (!stack.empty()) {
        // A reference into the vector: push_back below may move the storage, so frame.next is
        // advanced before it and frame is not used afterwards.
        Frame& frame = stack.back();
        const GumboNode* node = frame.node;
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT) {
            children = &node->v.element.children;
        }
        if (!children || frame.next >= children->length) {
            // Reached when all children are done. Together with the boundary set on entry it turns
            // "a<div>b</div>c" into "a b c".
            if (node->type == GUMBO_NODE_ELEMENT && isBlockElement(node->v.element.tag)) text.boundary();
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                text.append(child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT:
                if (isSkippedElement(child->v.element.tag)) break;
                if (isBlockElement(child->v.element.tag)) text.boundary();
                stack.push_back({child, 0});
                break;
            default:  // comments, templates, the document itself
                break;
        }
    }
    // Has to come after the walk, because the nodes and their text belong to output; VisibleText
    // holds copies.
    gumbo_destroy_output(&options, output);
    return text.take();
}

// One of these anywhere in a link gets it replaced, however short it is. They are compared as
// written, case included.
constexpr std::array<std::string_view, 7> kTrackingMarkers = {"-2F", "-2B", "%2F", "%2B", "click?", "/track/",
                                                               "/redirect/"};

bool endsLink(UChar32 c) {
    return textscan::isWhiteSpace(c) || c == ')' || c == ']' || c == '>' || c == '"' || c == '\'';
}

// Goes from cheap to costly: a link has no more characters than bytes, so a byte length within the
// limit settles it, and for ASCII the two are equal. Only a long link with other characters has to
// be counted.
bool keepsLink(std::string_view link) {
    for (auto marker : kTrackingMarkers)
        if (link.find(marker) != npos) return false;
    if (link.size() <= kLinkLengthLimit) return true;
    if (textscan::isASCII(link)) return false;
    return text::characterCount(link) <= kLinkLengthLimit;
}

std::string linkMarker(std::string_view link) {
    std::string_view host = link.substr(link.find("://") + 3);
    host = host.substr(0, host.find('/'));
    if (host.starts_with("www.")) host.remove_prefix(4);
    if (host.empty()) return "[link]";
    return "[link to " + std::string(host) + "]";
}

}  // namespace

std::string htmlToText(std::string_view text) {
    if (text.find('<') != npos && text.find('>') != npos) {
        std::string visible = visibleText(text.substr(0, boundedDocumentLength(text)));
        // Markup that shows no text, such as a lone image, falls through, and the source itself is
        // returned with its links shortened.
        if (!visible.empty()) return shortenLinks(visible);
    }
    return shortenLinks(text);
}

// Copies the text in pieces. With a link to replace at bytes 4 to 29, the first 4 bytes and the
// marker are appended and copied becomes 29; links that are kept go out later with the text around
// them.
std::string shortenLinks(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find("http", pos)) != npos) {
        std::size_t runBegin;
        if (text.compare(pos, 7, "http://") == 0)
            runBegin = pos + 7;
        else if (text.compare(pos, 8, "https://") == 0)
            runBegin = pos + 8;
        else {
            pos += 4;
            continue;
        }
        std::size_t runEnd = runBegin;
        while (runEnd < text.size()) {
            std::size_t k = runEnd;
            // next() advances k, and runEnd follows only if the character belongs to the link, so
            // the ending character stays in the text.
            if (endsLink(textscan::next(text, k))) break;
            runEnd = k;
        }
        // A bare scheme with nothing after it is no link and is left as it stands.
        if (runEnd == runBegin) {
            pos += 4;
            continue;
        }
        const std::string_view link = text.substr(pos, runEnd - pos);
        if (!keepsLink(link)) {
            if (out.empty()) out.reserve(text.size());
            out.append(text.substr(copied, pos - copied));
            out.append(linkMarker(link));
            copied = runEnd;
        }
        pos = runEnd;
    }
    // A replaced link ends at byte 8 at the earliest, so 0 means that nothing was replaced and out
    // is still empty.
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace vt
