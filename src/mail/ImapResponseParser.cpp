/*
 * Turns a byte stream, fed in pieces of any size, into whole IMAP responses in two stages. next()
 * does the framing: it joins the lines of one response into a text and queues literal payloads
 * beside it, until a line ends without a literal marker. Reader then walks that text by recursive
 * descent and takes each payload from the front of the queue when it meets the marker. A framing
 * or size error stops the parser for good, while bad content refuses just the one response. One
 * feed() may complete several responses, so next() is called until it asks for more or reports an
 * error.
 */
#include "mail/ImapResponseParser.h"

#include <limits>

namespace vt {

namespace {

// Consumed bytes at the front of the buffer are erased once they reach this many, or sooner when
// nothing follows them. Erasing after each response would move the unread rest every time.
constexpr std::size_t kCompactThreshold = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The "{n}" (or "{n+}", or "~{n}") marker that ends a line announces a literal of n bytes.
// Returns false when the line does not end with one; sets `tooLarge` when n is absurd.
bool literalMarker(std::string_view line, std::uint64_t& size, bool& tooLarge) {
    // On a true result the caller must look at tooLarge before size, which is left unset when the
    // count has too many digits. "BODY[] {5}" and "{5+}" both give 5; "{}" and "{a}" are ordinary
    // text and return false.
    tooLarge = false;
    if (line.empty() || line.back() != '}') return false;
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return false;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (!isDigit(c)) return false;
    // Twelve digits stay below 10^12, so the sum below cannot overflow 64 bits and the limits can
    // be checked on a true value.
    if (digits.size() > 12) {
        tooLarge = true;
        return true;
    }
    size = 0;
    for (char c : digits) size = size * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
}

// Turns one assembled response (its lines joined, literal payloads beside it) into values.
class Reader {
public:
    // Text, literals and limits are held by reference and must outlive the reader. The literals
    // are used up by parsing, so a reader serves for one response.
    Reader(const std::string& text, std::deque<ImapResponseParser::Literal>& literals,
           const ImapResponseParser::Limits& limits)
        : text_(text), literals_(literals), limits_(limits) {}

    // The first character decides the form: "+" continuation, "*" untagged, anything else a tag.
    // Each path ends in finish(), so a payload that no value took is noticed. On false, out may be
    // partly filled and must not be used.
    bool parse(ImapResponse& out) {
        if (text_.empty()) return fail("empty response line");
        if (text_[0] == '+') {
            out.kind = ImapResponse::Kind::continuation;
            pos_ = 1;
            // Only one space is dropped and a bare "+" is accepted with empty text; any further
            // spaces belong to the text.
            if (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
            out.text = text_.substr(pos_);
            pos_ = text_.size();
            return finish();
        }
        if (text_[0] == '*') {
            out.kind = ImapResponse::Kind::untagged;
            pos_ = 1;
            if (!expectSpace()) return false;
            return parseUntagged(out) && finish();
        }
        out.kind = ImapResponse::Kind::tagged;
        std::size_t end = text_.find(' ');
        if (end == std::string::npos) return fail("tagged response without status");
        out.tag = text_.substr(0, end);
        for (char c : out.tag)
            if (c == '(' || c == ')' || c == '{' || c == '"' || c == '\\' || c == '%' || c == '*' ||
                static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return fail("invalid tag");
        pos_ = end + 1;
        std::string word = readWord();
        ImapResponse::Status status = statusOf(word);
        // PREAUTH and BYE are known to statusOf() but are refused after a tag. Two spaces after
        // the tag also end here, because readWord() then returns an empty word.
        if (status != ImapResponse::Status::ok && status != ImapResponse::Status::no && status != ImapResponse::Status::bad)
            return fail("unknown completion status");
        out.status = status;
        return parseStatusRest(out) && finish();
    }

    const std::string& error() const { return error_; }
    std::size_t errorOffset() const { return errorOffset_; }

private:
    static ImapResponse::Status statusOf(std::string_view word) {
        if (equalsIgnoringCase(word, "OK")) return ImapResponse::Status::ok;
        if (equalsIgnoringCase(word, "NO")) return ImapResponse::Status::no;
        if (equalsIgnoringCase(word, "BAD")) return ImapResponse::Status::bad;
        if (equalsIgnoringCase(word, "PREAUTH")) return ImapResponse::Status::preauth;
        if (equalsIgnoringCase(word, "BYE")) return ImapResponse::Status::bye;
        return ImapResponse::Status::none;
    }

    // Keeps the first error and its position, so the innermost cause survives while callers pass
    // false upwards. A caller that recovers from a failure must clear error_, or a later error
    // would be hidden behind the old one.
    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
            errorOffset_ = pos_;
        }
        return false;
    }

    bool atEnd() const { return pos_ >= text_.size(); }

    bool expectSpace() {
        if (atEnd() || text_[pos_] != ' ') return fail("expected a space");
        ++pos_;
        return true;
    }

    // Stops on the space without consuming it, or at the end of the text, so callers check the
    // separator themselves. The word may be empty.
    std::string readWord() {
        std::size_t end = text_.find(' ', pos_);
        if (end == std::string::npos) end = text_.size();
        std::string word = text_.substr(pos_, end - pos_);
        pos_ = end;
        return word;
    }

    // A literal still queued here was announced where no value was read, such as at the end of a
    // status text. Accepting the response would silently drop its payload.
    bool finish() {
        if (!literals_.empty()) {
            errorOffset_ = literals_.front().markerEnd;
            if (error_.empty()) error_ = "literal where none is allowed";
            return false;
        }
        return true;
    }

    // Reads an optional number, then a name, then either a status or values. "* 3 EXISTS" gives
    // number 3, name EXISTS and no data.
    bool parseUntagged(ImapResponse& out) {
        if (!atEnd() && isDigit(text_[pos_])) {
            std::uint64_t n = 0;
            while (!atEnd() && isDigit(text_[pos_])) {
                n = n * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
                // Checked after every digit: n is at most 4294967295 before the next step, so
                // multiplying by ten cannot overflow 64 bits however many digits follow.
                if (n > std::numeric_limits<std::uint32_t>::max()) return fail("message number out of range");
                ++pos_;
            }
            out.number = static_cast<std::uint32_t>(n);
            if (!expectSpace()) return false;
        }
        std::string name = readWord();
        if (name.empty()) return fail("missing response name");
        for (char c : name)
            if (c == '(' || c == ')' || c == '{' || c == '"' || c == '\\' || c == '[' || c == ']' ||
                static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return fail("invalid response name");
        out.name = asciiUppercased(name);
        // A status word counts only without a number, so "* 3 OK" stays data named OK. For a real
        // status the name is cleared, and the word is kept in status alone.
        if (!out.number) {
            ImapResponse::Status status = statusOf(name);
            if (status != ImapResponse::Status::none) {
                out.status = status;
                out.name.clear();
                return parseStatusRest(out);
            }
        }
        if (atEnd()) return true;
        if (!expectSpace()) return false;
        return parseValues(out.data, 0, false);
    }

    // After the status word: [SP ["[" code "]"] [SP] text].
    bool parseStatusRest(ImapResponse& out) {
        if (atEnd()) return true;
        if (!expectSpace()) return false;
        // The code is tried first and given up without harm: parseCode() fails only before it has
        // touched the literals, so restoring the position and clearing the error is enough. "[]
        // hello" thus becomes plain text.
        if (!atEnd() && text_[pos_] == '[') {
            std::size_t save = pos_;
            ResponseCode code;
            if (parseCode(code)) {
                out.code = std::move(code);
                if (!atEnd() && text_[pos_] == ' ') ++pos_;
            } else {
                // Not a well-formed code: the bracket is ordinary text.
                error_.clear();
                pos_ = save;
            }
        }
        out.text = text_.substr(pos_);
        pos_ = text_.size();
        return true;
    }

    // Starts on the "[" and on success leaves the position just after the "]". It fails only for a
    // missing "]" or an empty name; arguments that cannot be read do not make it fail.
    bool parseCode(ResponseCode& code) {
        std::size_t close = text_.find(']', pos_);
        if (close == std::string::npos) return fail("response code without ']'");
        ++pos_;  // '['
        std::size_t nameEnd = pos_;
        while (nameEnd < close && text_[nameEnd] != ' ') ++nameEnd;
        if (nameEnd == pos_) return fail("empty response code");
        code.name = asciiUppercased(text_.substr(pos_, nameEnd - pos_));
        pos_ = nameEnd;
        if (pos_ == close) {
            ++pos_;
            return true;
        }
        ++pos_;  // the space after the name
        std::size_t argsStart = pos_;
        std::vector<ImapValue> args;
        // Reading values moves payloads out of the queue, so a copy is kept for the case where the
        // arguments are taken as plain text instead.
        auto savedLiterals = literals_;
        // parseValues() also succeeds at the end of the text, so the "]" has to be checked here.
        if (parseValues(args, 0, true) && !atEnd() && text_[pos_] == ']') {
            code.args = std::move(args);
            ++pos_;
            return true;
        }
        // Arguments that do not tokenise (free text some servers put there) are kept whole.
        error_.clear();
        literals_ = std::move(savedLiterals);
        // For "[BADCHARSET (UTF-8]" the list never closes, so the code keeps the single atom
        // "(UTF-8". The cut is at the first "]" found above, not at the point where reading
        // stopped.
        code.args = {ImapValue::makeAtom(text_.substr(argsStart, close - argsStart))};
        pos_ = close + 1;
        return true;
    }

    // Values separated by spaces, up to the end (depth 0), a ')' (inside a list) or a ']' (code).
    bool parseValues(std::vector<ImapValue>& out, std::size_t depth, bool inCode) {
        while (true) {
            while (!atEnd() && text_[pos_] == ' ') ++pos_;
            if (atEnd()) {
                if (depth > 0) return fail("unterminated list");
                return true;
            }
            char c = text_[pos_];
            if (c == ')') {
                if (depth == 0) return fail("unexpected ')'");
                return true;
            }
            // Inside a list the "]" does not end the code, so it is matched at depth 0 only.
            if (c == ']' && inCode && depth == 0) return true;
            ImapValue value;
            if (!parseValue(value, depth, inCode)) return false;
            out.push_back(std::move(value));
        }
    }

    // Chooses the form from the first character, so the caller must make sure that the position is
    // not at the end. Together with parseValues() it recurses once per list level.
    bool parseValue(ImapValue& out, std::size_t depth, bool inCode) {
        char c = text_[pos_];
        if (c == '(') {
            // Bounds the recursion, so that a run of "(" from the server cannot exhaust the stack.
            // With maxDepth 2, "((a))" is read and a third "(" is refused.
            if (depth + 1 > limits_.maxDepth) return fail("lists nested too deeply");
            ++pos_;
            std::vector<ImapValue> items;
            if (!parseValues(items, depth + 1, inCode)) return false;
            ++pos_;  // ')'
            out = ImapValue::makeList(std::move(items));
            return true;
        }
        if (c == '"') return parseQuoted(out);
        if (c == '{' || (c == '~' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '{')) return parseLiteral(out);
        return parseAtom(out, inCode && depth == 0);
    }

    bool parseQuoted(ImapValue& out) {
        std::string value;
        ++pos_;
        while (true) {
            if (atEnd()) return fail("unterminated quoted string");
            char c = text_[pos_++];
            if (c == '"') break;
            // A backslash makes the next character literal whatever it is, so an escaped quote
            // does not end the string.
            if (c == '\\') {
                if (atEnd()) return fail("unterminated quoted string");
                c = text_[pos_++];
            }
            value += c;
        }
        out = ImapValue::makeString(std::move(value));
        return true;
    }

    bool parseLiteral(ImapValue& out) {
        if (text_[pos_] == '~') ++pos_;
        std::size_t close = text_.find('}', pos_);
        // The marker must end exactly where the framing recorded the front literal. In "* 1 FETCH
        // (BODY[] {5}" the "}" is at index 20 and markerEnd is 21. A "{5}" in the middle of a line
        // has no payload recorded for it and is refused.
        if (close == std::string::npos || literals_.empty() || literals_.front().markerEnd != close + 1)
            return fail("literal marker without its literal");
        pos_ = close + 1;
        out = ImapValue::makeString(std::move(literals_.front().bytes), true);
        // Payloads are queued in text order, so removing this one puts the next marker's payload
        // at the front.
        literals_.pop_front();
        return true;
    }

    // stopAtBracket is set only for a direct argument of a response code, where "]" closes the
    // code; elsewhere a "]" is part of the atom.
    bool parseAtom(ImapValue& out, bool stopAtBracket) {
        std::size_t start = pos_;
        while (!atEnd()) {
            char c = text_[pos_];
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{') break;
            if (c == ']' && stopAtBracket) break;
            if (c == '[') {
                // A section such as BODY[HEADER.FIELDS (FROM TO)] is part of its atom.
                std::size_t nest = 0;
                // Spaces, parentheses and quoted strings are swallowed until the brackets balance,
                // and a "]" inside quotes does not count. The outer loop then goes on, so a suffix
                // as in "BODY[]<0>" stays in the same atom.
                while (!atEnd()) {
                    char d = text_[pos_++];
                    if (d == '[') ++nest;
                    else if (d == ']' && --nest == 0) break;
                    else if (d == '"') {
                        while (!atEnd() && text_[pos_] != '"') {
                            if (text_[pos_] == '\\') ++pos_;
                            ++pos_;
                        }
                        if (!atEnd()) ++pos_;
                    }
                }
                if (nest != 0) return fail("unterminated '['");
                continue;
            }
            ++pos_;
        }
        if (pos_ == start) return fail("unexpected character");
        std::string atom = text_.substr(start, pos_ - start);
        bool digits = true;
        for (char c : atom) digits = digits && isDigit(c);
        if (digits) {
            // Nineteen digits always fit in 64 unsigned bits, while twenty may not. The limit
            // counts leading zeros too.
            if (atom.size() > 19) return fail("number out of range");
            std::uint64_t n = 0;
            for (char c : atom) n = n * 10 + static_cast<std::uint64_t>(c - '0');
            out = ImapValue::makeNumber(n);
            // The digits are kept as received, so "007" has the value 7 but is still written back
            // as "007".
            out.text = atom;
            return true;
        }
        // Only the unquoted word, in any case, becomes nil. A quoted "NIL" went through
        // parseQuoted() and stays a string.
        if (equalsIgnoringCase(atom, "NIL")) {
            out = ImapValue::makeNil();
            return true;
        }
        out = ImapValue::makeAtom(std::move(atom));
        return true;
    }

    const std::string& text_;
    std::deque<ImapResponseParser::Literal>& literals_;
    const ImapResponseParser::Limits& limits_;
    std::size_t pos_ = 0;
    std::string error_;
    std::size_t errorOffset_ = 0;
};

// What is known of a response whose content was refused: whether it is tagged, and its tag.
ImapResponse refusedResponse(const std::string& text, const std::string& why) {
    ImapResponse out;
    out.refused = why;
    if (!text.empty() && text[0] == '+') {
        out.kind = ImapResponse::Kind::continuation;
    } else if (text.empty() || text[0] == '*') {
        out.kind = ImapResponse::Kind::untagged;
    } else {
        out.kind = ImapResponse::Kind::tagged;
        out.tag = text.substr(0, text.find(' '));
    }
    return out;
}

}  // namespace

ImapResponseParser::ImapResponseParser(Limits limits) : limits_(limits) {}

// Appends bytes without parsing them. After a failure they are dropped, because the place where
// the next response starts is no longer known.
void ImapResponseParser::feed(std::string_view bytes) {
    if (failed_) return;
    // discarded_ grows by what is erased, so discarded_ + start_ remains the offset in the whole
    // stream and reported positions are not affected. scan_ never lies before start_, so the
    // subtraction cannot wrap.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= kCompactThreshold)) {
        buffer_.erase(0, start_);
        discarded_ += start_;
        scan_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes.data(), bytes.size());
}

// For errors that end the parser: failed_ is never reset here, so each later next() returns error
// at once and error_ keeps the cause.
ImapResponseParser::Status ImapResponseParser::fail(std::string message, std::uint64_t offset) {
    failed_ = true;
    error_ = ParseError{std::move(message), offset, std::nullopt};
    return Status::error;
}

// Can be called again at any point: everything about a half-received response is kept in members,
// and needMore leaves out untouched. Each pass of the loop consumes one literal's bytes or one
// line.
ImapResponseParser::Status ImapResponseParser::next(ImapResponse& out) {
    if (failed_) return Status::error;
    while (true) {
        // Literal bytes are moved by count and never searched for line ends, so a payload may hold
        // CR, LF or NUL. An empty literal, "{0}", passes straight through to the rest of the line.
        if (inLiteral_) {
            std::size_t take = std::min(pendingLiteral_, buffer_.size() - start_);
            literals_.back().bytes.append(buffer_, start_, take);
            start_ += take;
            scan_ = start_;
            pendingLiteral_ -= take;
            if (pendingLiteral_ > 0) return Status::needMore;
            inLiteral_ = false;
            continue;
        }
        // Set only while nothing of the response has been consumed, so it stays at the response's
        // first byte when later lines are read.
        if (text_.empty() && literals_.empty()) responseOffset_ = discarded_ + start_;
        std::size_t lf = buffer_.find('\n', scan_);
        if (lf == std::string::npos) {
            // Remembers how far the search got, so a line arriving in many small pieces is not
            // searched from its start each time.
            scan_ = buffer_.size();
            // The extra byte allows for a CR whose LF has not arrived: with a limit of 10, eleven
            // waiting bytes may still be a valid line and twelve cannot. Checking here stops a
            // line without an end from filling memory.
            if (buffer_.size() - start_ > limits_.maxLineLength + 1)
                return fail("line longer than " + std::to_string(limits_.maxLineLength) + " bytes", discarded_ + start_);
            return Status::needMore;
        }
        std::size_t lineEnd = lf;
        // A line ended by LF alone is accepted as well; only a CR directly before the LF is
        // removed.
        if (lineEnd > start_ && buffer_[lineEnd - 1] == '\r') --lineEnd;
        std::string_view line(buffer_.data() + start_, lineEnd - start_);
        if (line.size() > limits_.maxLineLength)
            return fail("line longer than " + std::to_string(limits_.maxLineLength) + " bytes", discarded_ + start_);
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\r') return fail("CR not followed by LF", discarded_ + start_ + i);
            if (line[i] == '\0') return fail("NUL in a response line", discarded_ + start_ + i);
        }
        // Counts line ends as well as text, and below the announced size of each literal, so many
        // lines or literals that are small by themselves still meet the total limit.
        responseBytes_ += lf + 1 - start_;
        if (responseBytes_ > limits_.maxResponseSize)
            return fail("response larger than " + std::to_string(limits_.maxResponseSize) + " bytes", discarded_ + start_);
        // Lines are joined without a line break and the marker stays in the text, so "{5}" is
        // followed directly by what came after the payload.
        text_.append(line);
        std::uint64_t size = 0;
        bool tooLarge = false;
        std::uint64_t lineOffset = discarded_ + start_;
        // The line is consumed before its marker is examined. The view stays valid because buffer_
        // itself is not changed until a later feed().
        start_ = scan_ = lf + 1;
        if (literalMarker(line, size, tooLarge)) {
            if (tooLarge || size > limits_.maxLiteralSize)
                return fail("literal larger than " + std::to_string(limits_.maxLiteralSize) + " bytes", lineOffset);
            // Unlike the fixed limit above, this cap is optional, and going over it also records
            // the announced size in the error, so a caller can tell the two apart.
            if (literalCap_ && size > *literalCap_) {
                fail("literal of " + std::to_string(size) + " bytes, over the " + std::to_string(*literalCap_) +
                         " bytes expected",
                     lineOffset);
                // Set after fail(), which replaces the whole error and would wipe it.
                error_.literalOverCap = size;
                return Status::error;
            }
            // The size is charged when announced, so an oversized response is refused before its
            // payload is stored.
            responseBytes_ += size;
            if (responseBytes_ > limits_.maxResponseSize)
                return fail("response larger than " + std::to_string(limits_.maxResponseSize) + " bytes", lineOffset);
            // The text ends with the marker at this moment, so its length is the position just
            // after the "}", which parseLiteral() compares against.
            literals_.push_back(Literal{text_.size(), {}});
            // Room for the whole literal at once: grown step by step, a large one would stand in
            // memory up to three times over while the last step copies it. The pages are taken
            // only as the bytes arrive, so a server that announces more than it sends costs what
            // it sent.
            literals_.back().bytes.reserve(static_cast<std::size_t>(size));
            pendingLiteral_ = static_cast<std::size_t>(size);
            inLiteral_ = true;
            continue;
        }
        // A whole response.
        ImapResponse response;
        std::string message;
        std::size_t offset = 0;
        // The literals are handed over, but the text is only lent: a refused response still needs
        // it for its tag.
        Status status = parseAssembled(text_, std::move(literals_), limits_, response, message, offset);
        if (status == Status::error) {
            error_ = ParseError{std::move(message), responseOffset_ + offset, std::nullopt};
            out = refusedResponse(text_, error_.message);
        } else {
            out = std::move(response);
        }
        // The state is reset after a refusal too, so the next call starts on the following
        // response. literals_ is cleared explicitly because a moved-from deque has no guaranteed
        // content.
        text_.clear();
        literals_.clear();
        responseBytes_ = 0;
        // A content error becomes refused and failed_ stays false: the response was framed to its
        // end, so the stream position is still known.
        return status == Status::error ? Status::refused : Status::done;
    }
}

// Runs the second stage on its own copy of the literals, without any parser state. out is written
// only on success, and the message and offset only on failure; the offset counts within the joined
// text.
ImapResponseParser::Status ImapResponseParser::parseAssembled(const std::string& text, std::deque<Literal> literals,
                                                              const Limits& limits, ImapResponse& out,
                                                              std::string& errorMessage, std::size_t& errorOffset) {
    Reader reader(text, literals, limits);
    ImapResponse response;
    if (!reader.parse(response)) {
        errorMessage = reader.error();
        errorOffset = reader.errorOffset();
        return Status::error;
    }
    out = std::move(response);
    return Status::done;
}

}  // namespace vt
