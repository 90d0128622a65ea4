#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// A shorter copy of an HTML document that gumbo builds the same tree from, up to what the
// visible-text walk reads. gumbo spends most of its time on each character of text and each
// attribute byte, so the copy hands it one placeholder character where the document has a stretch
// of ordinary text, a comment's content or a style sheet, one short marker attribute where a tag
// has attributes that cannot change the tree, and one or two white-space characters for a run.
//
// Placeholders are code points of the supplementary private-use planes (U+F0000 and up), which
// gumbo reads as ordinary characters; a document that holds such a code point (or a numeric
// character reference to one) is not condensed. Neither is one whose tokenizing depends on the tree
// being built (SVG, MathML, select, frameset, plaintext, a col in a template). The parse of the copy must show
// every placeholder exactly once, each where its kind belongs, or the copy is not to be trusted.
class CondensedHtml {
public:
    enum class Kind : std::uint8_t {
        text,        // ordinary text, given back in the walk
        rawText,     // a style sheet or script: only ever inside an element the walk leaves out
        comment,     // the content of a comment
        attributes,  // a start tag's attributes, shown as an attribute named by the placeholder
    };
    struct Piece {
        std::uint32_t begin;
        std::uint32_t length;
        Kind kind;
    };

    // nullopt when the document is not condensed (see above).
    static std::optional<CondensedHtml> of(std::string_view html);

    // The copy for gumbo.
    const std::string& document() const { return document_; }
    // What placeholder `index` stands for in the original document.
    Kind kind(std::size_t index) const { return pieces_[index].kind; }
    std::string_view original(std::size_t index) const {
        return source_.substr(pieces_[index].begin, pieces_[index].length);
    }
    std::size_t placeholderCount() const { return pieces_.size(); }

    // When a placeholder starts at `i` of `text`, its index, with `i` moved past it.
    static std::optional<std::size_t> placeholderAt(std::string_view text, std::size_t& i);
    // Whether `text` may hold a placeholder at all (any byte that can start one).
    static bool mayHoldPlaceholder(std::string_view text);

private:
    class Builder;
    CondensedHtml() = default;

    std::string_view source_;
    std::string document_;
    std::vector<Piece> pieces_;
};

}  // namespace vt
