#pragma once

#include "mail/ImapResponse.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

// An incremental, bounded parser of the server's side of an IMAP stream. Bytes are fed as they
// arrive, in pieces of any size; next() answers done (one whole response taken), needMore,
// refused or error (with a message and the stream offset where it was found).
//
// The stream is framed first (lines, and the literals their "{n}" markers announce), then each
// whole response is read into values. A framing fault (a line or literal over its limit, a CR
// without LF, a NUL) leaves no way to find the next response: it is an error, and every further
// call answers error. A response framed whole whose content breaks the grammar or a limit (lists
// nested too deeply, say) is refused: next() gives its kind and tag with `refused` set, error()
// says why, and the stream goes on with the next response.
class ImapResponseParser {
public:
    struct Limits {
        std::size_t maxLineLength = 1 << 20;       // one line, between literals, CRLF excluded
        std::size_t maxLiteralSize = 256u << 20;   // one literal
        std::size_t maxResponseSize = 300u << 20;  // one response, all lines and literals
        std::size_t maxDepth = 64;                 // nesting of parenthesised lists
    };
    enum class Status { done, needMore, refused, error };
    struct ParseError {
        std::string message;
        std::uint64_t offset = 0;   // bytes of the stream before the fault
        // A literal over the cap of setLiteralCap(): the size its marker announced.
        std::optional<std::uint64_t> literalOverCap;
    };

    ImapResponseParser() : ImapResponseParser(Limits{}) {}
    explicit ImapResponseParser(Limits limits);

    void feed(std::string_view bytes);
    Status next(ImapResponse& out);
    // A bound below Limits::maxLiteralSize on the literals whose markers are read from now on
    // (what one command expects, such as a message no larger than its announced size allows);
    // nullopt lifts it. A literal over it is a framing fault as one over the limit is, found at
    // its marker before any of its bytes are kept, with error().literalOverCap set.
    void setLiteralCap(std::optional<std::uint64_t> cap) { literalCap_ = cap; }
    const ParseError& error() const { return error_; }
    // Bytes fed but not yet taken as part of a response.
    std::size_t buffered() const { return buffer_.size() - start_; }
    // The size of the response being framed as far as it is known once every byte fed has been
    // taken (next() answered needMore): its lines so far and what has come of the next one, its
    // literals counted whole as their markers announce them.
    std::uint64_t pendingResponseBytes() const { return responseBytes_ + buffered(); }

    // Parses one complete response given as its text with literal markers in place and the
    // literal payloads in order (what the framing assembles). Exposed for tests.
    struct Literal {
        std::size_t markerEnd;   // offset in `text` just past the "{n}" marker
        std::string bytes;
    };
    static Status parseAssembled(const std::string& text, std::deque<Literal> literals, const Limits& limits,
                                 ImapResponse& out, std::string& errorMessage, std::size_t& errorOffset);

private:
    Status fail(std::string message, std::uint64_t offset);

    Limits limits_;
    std::optional<std::uint64_t> literalCap_;
    std::string buffer_;
    std::size_t start_ = 0;          // start of the response being framed
    std::size_t scan_ = 0;           // where the search for the line end resumes
    std::uint64_t discarded_ = 0;    // bytes dropped from the front of buffer_
    // The response being framed.
    std::string text_;
    std::deque<Literal> literals_;
    std::size_t pendingLiteral_ = 0;  // bytes of a literal still awaited
    bool inLiteral_ = false;
    std::size_t responseBytes_ = 0;
    std::uint64_t responseOffset_ = 0;
    bool failed_ = false;
    ParseError error_;
};

}  // namespace vt
