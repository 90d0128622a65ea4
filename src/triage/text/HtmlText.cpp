#include "triage/text/HtmlText.h"

#include "platform/Text.h"
#include "triage/text/CondensedHtml.h"
#include "triage/text/HtmlTagTable.h"
#include "triage/text/TextScan.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace vt {
namespace {

using textscan::npos;
// gumbo's tree building is quadratic in the depth of open elements; a few hundred levels is far
// beyond any real message and still costs nothing.
constexpr std::size_t kMaxOpenElements = 512;
// gumbo's tree takes some 600 bytes for each element with the text and attribute nodes around it
// (20 to 30 bytes per byte of markup), so a document is read no further than this many elements
// and comments: some 40 MiB of tree, and far more than the text the triage takes in any mail
// written with some text between its tags. (A 75 KB newsletter has about a thousand.)
constexpr std::size_t kMaxElements = 65536;
// How far below the top of the open elements an end tag is looked for.
constexpr std::size_t kEndTagReach = 64;

using textscan::asciiLower;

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

enum TagFlag : std::uint32_t { kVoid = 1, kRawTextContent = 2, kClosesItsSibling = 4, kForeignRoot = 8 };

// Void elements; elements whose content is raw text up to their own end tag; elements that an
// open one of the same name closes implicitly; the roots of foreign content.
constexpr HtmlTagTable<128> kTags({
    {"area", kVoid}, {"base", kVoid}, {"br", kVoid}, {"col", kVoid}, {"embed", kVoid}, {"hr", kVoid},
    {"img", kVoid}, {"input", kVoid}, {"link", kVoid}, {"meta", kVoid}, {"param", kVoid}, {"source", kVoid},
    {"track", kVoid}, {"wbr", kVoid}, {"keygen", kVoid}, {"basefont", kVoid}, {"bgsound", kVoid}, {"frame", kVoid},
    {"script", kRawTextContent}, {"style", kRawTextContent}, {"textarea", kRawTextContent},
    {"title", kRawTextContent}, {"xmp", kRawTextContent}, {"iframe", kRawTextContent},
    {"noembed", kRawTextContent}, {"noframes", kRawTextContent}, {"plaintext", kRawTextContent},
    {"p", kClosesItsSibling}, {"li", kClosesItsSibling}, {"dt", kClosesItsSibling}, {"dd", kClosesItsSibling},
    {"option", kClosesItsSibling}, {"tr", kClosesItsSibling}, {"td", kClosesItsSibling}, {"th", kClosesItsSibling},
    {"svg", kForeignRoot}, {"math", kForeignRoot},
});

bool isVoidElement(std::string_view name) { return kTags.flags(name) & kVoid; }
bool isRawTextElement(std::string_view name) { return kTags.flags(name) & kRawTextContent; }
bool closesItsSibling(std::string_view name) { return kTags.flags(name) & kClosesItsSibling; }
bool isForeignRoot(std::string_view name) { return kTags.flags(name) & kForeignRoot; }

// The length of the document prefix that keeps the open elements (as a forgiving tag scan
// estimates them) within kMaxOpenElements, and the elements and comments within kMaxElements.
std::size_t boundedDocumentLength(std::string_view html) {
    std::vector<std::string_view> open;
    std::size_t foreignRoots = 0;  // open svg and math elements
    std::size_t nodes = 0;         // start tags and comments
    const std::size_t n = std::min(html.size(), kMaxHtmlDocumentBytes);
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != npos && pos < n) {
        const std::size_t tagStart = pos;
        if (html.compare(pos, 4, "<!--") == 0) {
            if (++nodes > kMaxElements) return tagStart;
            const std::size_t end = html.find("-->", pos + 4);
            if (end == npos) break;
            pos = end + 3;
            continue;
        }
        const bool endTag = pos + 1 < n && html[pos + 1] == '/';
        std::size_t nameBegin = pos + (endTag ? 2 : 1);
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
        if (!endTag && ++nodes > kMaxElements) return tagStart;
        if (endTag) {
            const std::size_t reach = std::min(open.size(), kEndTagReach);
            for (std::size_t k = 0; k < reach; ++k) {
                if (equalNamesIgnoringCase(open[open.size() - 1 - k], name)) {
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
            while ((search = html.find("</", search)) != npos) {
                if (equalNamesIgnoringCase(html.substr(search + 2, name.size()), name)) break;
                search += 2;
            }
            if (search == npos) break;
            pos = search;
            continue;
        }
        if (!open.empty() && closesItsSibling(name) && equalNamesIgnoringCase(open.back(), name)) continue;
        open.push_back(name);
        if (isForeignRoot(name)) ++foreignRoots;
        if (open.size() > kMaxOpenElements) return tagStart;
    }
    return n;
}

bool isSkippedElement(GumboTag tag) {
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TEMPLATE ||
           tag == GUMBO_TAG_NOSCRIPT;
}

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
    return c == 0x200B || c == 0x200C || c == 0x2060 || c == 0xFEFF || c == 0x034F || c == 0x00AD;
}

// Collects text with white space collapsed on the fly: no leading, trailing or double spaces.
class VisibleText {
public:
    void boundary() { pendingSpace_ = true; }
    void append(std::string_view text) {
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            const auto b = static_cast<unsigned char>(text[i]);
            if (b < 0x80) {
                if (isAsciiSpace(b)) {
                    pendingSpace_ = true;
                    ++i;
                    continue;
                }
                std::size_t j = i + 1;
                // Eight bytes at a time while none is a control, a space or part of a longer sequence.
                while (j + 8 <= n) {
                    std::uint64_t word;
                    std::memcpy(&word, text.data() + j, 8);
                    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
                    if (((word - kOnes * 0x21) | word) & kHigh) break;
                    j += 8;
                }
                while (j < n && static_cast<unsigned char>(text[j]) < 0x80 && !isAsciiSpace(static_cast<unsigned char>(text[j])))
                    ++j;
                emit(text.substr(i, j - i));
                i = j;
                continue;
            }
            const std::size_t at = i;
            const UChar32 c = textscan::next(text, i);
            if (textscan::isWhiteSpace(c)) {
                pendingSpace_ = true;
                continue;
            }
            if (isInvisible(c)) continue;
            emit(text.substr(at, i - at));
        }
    }
    std::string take() { return std::move(out_); }

private:
    static bool isAsciiSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
    void emit(std::string_view characters) {
        if (pendingSpace_ && !out_.empty()) out_.push_back(' ');
        pendingSpace_ = false;
        out_.append(characters);
    }

    std::string out_;
    bool pendingSpace_ = false;
};

// What the walk of gumbo's tree gives: the visible text, and whether the document holds real HTML
// (a known element written in the text, not one the parser implied, a comment or a doctype),
// which tells an HTML document from plain text that merely holds "<" and ">" ("Anna
// <anna@example.org> wrote:").
struct VisibleDocument {
    std::string text;
    bool hasElements = false;
};

bool isWrittenHtmlElement(const GumboNode* node) {
    return node->v.element.tag != GUMBO_TAG_UNKNOWN && (node->parse_flags & GUMBO_INSERTION_BY_PARSER) == 0;
}

// The visible text of gumbo's tree. With a condensed document the walk also goes through what it
// leaves out, to find every placeholder: text ones are read back as the text they stand for, and
// each one must turn up exactly once, where its kind belongs; nullopt when one does not.
std::optional<VisibleDocument> walkTree(const GumboNode* document, const CondensedHtml* condensed) {
    bool hasElements = document->v.document.has_doctype;
    using Kind = CondensedHtml::Kind;
    VisibleText text;
    std::vector<std::uint8_t> seen(condensed ? condensed->placeholderCount() : 0);
    bool confirmed = true;
    // A formatting element that the parser reopens is a copy with the same attributes, so an
    // attribute marker may turn up more than once; nothing else may.
    const auto mark = [&](std::size_t index, bool allowed, bool mayRepeat = false) {
        if (!allowed || (seen[index] && !mayRepeat)) confirmed = false;
        else seen[index] = 1;
    };
    const auto placeholders = [&](std::string_view s, auto&& onPlaceholder, auto&& onOther) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < s.size();) {
            if (static_cast<unsigned char>(s[i]) < 0xF3) {
                ++i;
                continue;
            }
            const std::size_t at = i;
            const auto index = CondensedHtml::placeholderAt(s, i);
            if (!index || *index >= seen.size()) {
                i = at + 1;
                continue;
            }
            onOther(s.substr(from, at - from));
            onPlaceholder(*index);
            from = i;
        }
        onOther(s.substr(from));
    };
    const auto characters = [&](std::string_view s, bool visible) {
        if (!condensed) {
            if (visible) text.append(s);
            return;
        }
        placeholders(
            s,
            [&](std::size_t index) {
                const Kind kind = condensed->kind(index);
                mark(index, kind == Kind::text || (kind == Kind::rawText && !visible));
                if (visible && kind == Kind::text) text.append(condensed->original(index));
            },
            [&](std::string_view other) {
                if (visible) text.append(other);
            });
    };
    const auto attributes = [&](const GumboElement& element) {
        for (unsigned int k = 0; k < element.attributes.length; ++k) {
            const std::string_view name = static_cast<const GumboAttribute*>(element.attributes.data[k])->name;
            std::size_t i = 0;
            const auto index = CondensedHtml::placeholderAt(name, i);
            if (index && i == name.size() && *index < seen.size())
                mark(*index, condensed->kind(*index) == Kind::attributes, true);
            else if (CondensedHtml::mayHoldPlaceholder(name))
                confirmed = false;
        }
    };

    struct Frame {
        const GumboNode* node;
        unsigned int next;
        bool skipped;  // inside an element whose text is not shown
    };
    std::vector<Frame> stack{{document, 0, false}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboNode* node = frame.node;
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            children = &node->v.element.children;
        }
        if (!children || frame.next >= children->length) {
            if (!frame.skipped && node->type == GUMBO_NODE_ELEMENT && isBlockElement(node->v.element.tag)) text.boundary();
            stack.pop_back();
            continue;
        }
        const bool skipped = frame.skipped;
        const auto* child = static_cast<const GumboNode*>(children->data[frame.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA:
            case GUMBO_NODE_WHITESPACE:
                characters(child->v.text.text, !skipped);
                break;
            case GUMBO_NODE_ELEMENT:
                if (!hasElements) hasElements = isWrittenHtmlElement(child);
                if (condensed) attributes(child->v.element);
                if (isSkippedElement(child->v.element.tag)) {
                    if (condensed) stack.push_back({child, 0, true});
                    break;
                }
                if (!skipped && isBlockElement(child->v.element.tag)) text.boundary();
                stack.push_back({child, 0, skipped});
                break;
            case GUMBO_NODE_COMMENT:
                hasElements = true;
                if (condensed)
                    placeholders(
                        child->v.text.text,
                        [&](std::size_t index) { mark(index, condensed->kind(index) == Kind::comment); },
                        [](std::string_view) {});
                break;
            case GUMBO_NODE_TEMPLATE:  // its contents are never shown
                if (condensed) {
                    attributes(child->v.element);
                    stack.push_back({child, 0, true});
                }
                break;
            default:  // the document itself
                break;
        }
    }
    if (condensed) {
        if (!confirmed) return std::nullopt;
        for (std::uint8_t s : seen)
            if (!s) return std::nullopt;
    }
    return VisibleDocument{text.take(), hasElements};
}

// gumbo allocates a small block for every node, attribute and string buffer, and frees each one
// when the output is destroyed. Parses here take their memory from blocks that the thread keeps
// from one parse to the next instead, and give it all back at once: less work per allocation, and
// no fresh pages to fault in for each document.
class GumboArena {
public:
    GumboArena() = default;
    GumboArena(const GumboArena&) = delete;
    GumboArena& operator=(const GumboArena&) = delete;
    ~GumboArena() {
        release();
        for (char* block : blocks_) std::free(block);
    }

    void install(GumboOptions& options) {
        options.allocator = &GumboArena::allocate;
        options.deallocator = &GumboArena::deallocate;
        options.userdata = this;
    }

    // Forgets every allocation; keeps a bounded number of blocks for the next parse.
    void release() {
        for (char* big : oversized_) std::free(big);
        oversized_.clear();
        while (blocks_.size() > kKeptBlocks) {
            std::free(blocks_.back());
            blocks_.pop_back();
        }
        next_ = 0;
        cursor_ = nullptr;
        left_ = 0;
    }

private:
    static constexpr std::size_t kBlockSize = 64 * 1024;
    static constexpr std::size_t kKeptBlocks = 16;
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);

    static void* allocate(void* self, std::size_t size) { return static_cast<GumboArena*>(self)->take(size); }
    static void deallocate(void*, void*) {}

    void* take(std::size_t size) {
        size = (size + kAlignment - 1) & ~(kAlignment - 1);
        if (size > left_) {
            if (size > kBlockSize / 4) {
                void* big = std::malloc(size);
                if (!big) throw std::bad_alloc();
                oversized_.push_back(static_cast<char*>(big));
                return big;
            }
            if (next_ == blocks_.size()) {
                void* block = std::malloc(kBlockSize);
                if (!block) throw std::bad_alloc();
                blocks_.push_back(static_cast<char*>(block));
            }
            cursor_ = blocks_[next_++];
            left_ = kBlockSize;
        }
        void* p = cursor_;
        cursor_ += size;
        left_ -= size;
        return p;
    }

    std::vector<char*> blocks_;     // blocks_[0, next_) are in use
    std::vector<char*> oversized_;  // allocations larger than a quarter block, freed on release
    std::size_t next_ = 0;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
};

// The thread's arena while no other parse on this thread holds it; a fresh one otherwise.
class ArenaLease {
public:
    ArenaLease() : arena_(&ownArena()) {
        if (inUse()) {
            local_.emplace();
            arena_ = &*local_;
        } else {
            inUse() = true;
        }
    }
    ~ArenaLease() {
        arena_->release();
        if (!local_) inUse() = false;
    }
    ArenaLease(const ArenaLease&) = delete;
    ArenaLease& operator=(const ArenaLease&) = delete;
    GumboArena& arena() { return *arena_; }

private:
    static GumboArena& ownArena() {
        thread_local GumboArena arena;
        return arena;
    }
    static bool& inUse() {
        thread_local bool used = false;
        return used;
    }
    GumboArena* arena_;
    std::optional<GumboArena> local_;
};

std::optional<VisibleDocument> parsedVisibleText(std::string_view html, const CondensedHtml* condensed) {
    ArenaLease lease;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // gumbo keeps a copy of the open elements for every recorded error
    lease.arena().install(options);
    // The output lives in the arena and goes with it: no gumbo_destroy_output.
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output) return condensed ? std::nullopt : std::optional<VisibleDocument>(VisibleDocument{});
    return walkTree(output->document, condensed);
}

std::string_view boundedDocument(std::string_view html) { return html.substr(0, boundedDocumentLength(html)); }

constexpr std::array<std::string_view, 7> kTrackingMarkers = {"-2F", "-2B", "%2F", "%2B", "click?", "/track/",
                                                               "/redirect/"};

bool endsLink(UChar32 c) {
    return textscan::isWhiteSpace(c) || c == ')' || c == ']' || c == '>' || c == '"' || c == '\'';
}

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

VisibleDocument wholeDocument(std::string_view html) {
    return parsedVisibleText(boundedDocument(html), nullptr).value_or(VisibleDocument{});
}

std::optional<VisibleDocument> condensedDocument(std::string_view html) {
    const auto condensed = CondensedHtml::of(boundedDocument(html));
    if (!condensed) return std::nullopt;
    return parsedVisibleText(condensed->document(), &*condensed);
}

}  // namespace

std::string wholeDocumentVisibleText(std::string_view html) { return wholeDocument(html).text; }

std::optional<std::string> condensedDocumentVisibleText(std::string_view html) {
    if (auto visible = condensedDocument(html)) return std::move(visible->text);
    return std::nullopt;
}

std::string htmlToText(std::string_view text) { return htmlToText(text, false); }

std::string htmlToText(std::string_view text, bool fromHtmlPart) {
    if (text.find('<') != npos && text.find('>') != npos) {
        std::optional<VisibleDocument> visible = condensedDocument(text);
        if (!visible) visible = wholeDocument(text);
        // A document that shows nothing (only images, or a head longer than what is read) has no
        // text: its markup is no reading of it.
        if (fromHtmlPart || visible->hasElements) return shortenLinks(visible->text);
    }
    return shortenLinks(text);
}

std::string htmlToTextWithin(std::string_view text, bool fromHtmlPart, std::size_t maxBytes) {
    return htmlToTextStart(text, fromHtmlPart, maxBytes).text;
}

TextStart htmlToTextStart(std::string_view text, bool fromHtmlPart, std::size_t maxBytes) {
    // The text that the end of a document's start can change, in the visible text it gives: the
    // last element's text, a link cut short (its host whole, so its marker as well), white space.
    constexpr std::size_t kCutEndReach = 4096;
    const std::size_t startBytes = 4 * maxBytes;
    if (text.size() > startBytes && text.find('<') != npos && text.find('>') != npos) {
        const std::string_view start = textscan::withoutCutSequence(text.substr(0, startBytes));
        std::optional<VisibleDocument> visible = condensedDocument(start);
        if (!visible) visible = wholeDocument(start);
        // Elements found in the start are elements of the whole; none found says nothing yet.
        if ((fromHtmlPart || visible->hasElements) && visible->text.size() >= maxBytes + kCutEndReach) {
            std::string shortened = shortenLinks(visible->text);
            if (shortened.size() >= maxBytes + kCutEndReach) return {text::prefixWithinBytes(shortened, maxBytes), false};
        }
    }
    std::string whole = htmlToText(text, fromHtmlPart);
    if (whole.size() <= maxBytes) return {std::move(whole), true};
    return {text::prefixWithinBytes(whole, maxBytes), false};
}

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
            if (endsLink(textscan::next(text, k))) break;
            runEnd = k;
        }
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
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

}  // namespace vt
