#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// A parsed RFC 822 message over GMime: one parser per call, so separate messages may be parsed
// and read on several threads at once. Parts are views into the message and live as long as it.
// GMime reads the text where it lies (a large message is not held twice): the text given to
// parse() must outlive the message.
class MimeMessage {
public:
    // The start of a part's content, as far as a caller asked for it: its first bytes, and
    // whether they are all of it.
    struct Decoded {
        std::string bytes;
        bool whole = true;
    };
    static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

    // Bounds on hostile structure, applied to the text before GMime sees it: past a bound the text
    // is cut at the start of the line that would exceed it (so the parts before it still read), and
    // an over-long parameter list is cut after the last allowed parameter.
    struct Limits {
        std::size_t maxContainers = 64;  // multipart and message declarations in the whole text
        std::size_t maxParts = 5000;     // lines that could delimit a part ("--" and more)
        std::size_t maxParameters = 64;  // parameters of one Content-Type or Content-Disposition
    };

    struct ContentType {
        std::string type;     // as written ("TEXT")
        std::string subtype;  // as written ("Plain")
    };

    class Part {
    public:
        bool isMultipart() const;
        // The direct children of a multipart part, in message order; empty for a single body.
        std::vector<Part> children() const;
        // The content type the part declares; nullopt when it has no Content-Type header.
        std::optional<ContentType> contentType() const;
        // A parameter of the declared content type ("charset"), nullopt when absent.
        std::optional<std::string> contentTypeParameter(const char* name) const;
        // The disposition type the part declares ("attachment"), nullopt without the header.
        std::optional<std::string> dispositionType() const;
        // A single body exactly as written, before any transfer decoding (an embedded message as
        // GMime writes it out); nullopt for a multipart.
        std::optional<std::string> rawBody() const;
        // The same where it lies in the text the message was parsed from, without a copy; nullopt
        // where the body is no stretch of that text (a multipart, an embedded message).
        std::optional<std::string_view> rawBodyInText() const;
        // The first `maxBytes` of rawBody(): an embedded message is written out no further.
        std::optional<Decoded> rawBody(std::size_t maxBytes) const;
        // A single body with its transfer encoding undone; nullopt for a multipart or when the
        // content cannot be decoded.
        std::optional<std::string> decodedBytes() const;
        // The first `maxBytes` of them: the content past them is not decoded.
        std::optional<Decoded> decodedBytes(std::size_t maxBytes) const;
        // decodedBytes() read in the declared charset (as UTF-8 without one); nullopt when the
        // charset is unknown or the bytes are not valid in it.
        std::optional<std::string> decodedText() const;
        // The text of the first `maxBytes` decoded bytes, without a character they cut short; only
        // they are checked and converted.
        std::optional<Decoded> decodedText(std::size_t maxBytes) const;

    private:
        friend class MimeMessage;
        Part(void* object, const void* text) : object_(object), text_(text) {}
        void* object_;      // a GMimeObject owned by the message
        const void* text_;  // the GByteArray over the parsed text
    };

    // nullopt when GMime finds no message in the text (no header block, empty text).
    static std::optional<MimeMessage> parse(std::string_view text, const Limits& limits);
    static std::optional<MimeMessage> parse(std::string_view text) { return parse(text, Limits{}); }

    // The message's content: a single body or a multipart; nullopt when GMime gives none.
    std::optional<Part> body() const;

    // The text that parse() handed to GMime after applying the limits (the input itself when no
    // bound was reached).
    static std::string boundedText(std::string_view text, const Limits& limits);

    MimeMessage(MimeMessage&&) noexcept;
    MimeMessage& operator=(MimeMessage&&) noexcept;
    ~MimeMessage();

private:
    struct Impl;
    explicit MimeMessage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt
