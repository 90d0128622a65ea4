#include "triage/text/MimeMessage.h"

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "triage/text/TextScan.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

namespace vt {
namespace {

void initGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

GMimeObject* gobj(void* p) { return static_cast<GMimeObject*>(p); }

using textscan::asciiLower;

bool startsWithIgnoringCase(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (asciiLower(s[i]) != lowerPrefix[i]) return false;
    return true;
}

// What `write` puts into a memory stream; nullopt when it reports a failure.
template <class Write>
std::optional<std::string> collect(Write write) {
    GByteArray* bytes = g_byte_array_new();
    GMimeStream* sink = g_mime_stream_mem_new_with_byte_array(bytes);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(sink), FALSE);
    const auto written = write(sink);
    g_object_unref(sink);
    std::optional<std::string> out;
    if (written >= 0) out.emplace(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_byte_array_free(bytes, TRUE);
    return out;
}

// Everything a stream holds from its start.
std::optional<std::string> readAll(GMimeStream* stream) {
    if (!stream) return std::string();
    g_mime_stream_reset(stream);
    return collect([&](GMimeStream* sink) { return g_mime_stream_write_to_stream(stream, sink); });
}

// The content with its transfer encoding undone.
std::optional<std::string> decodedContent(GMimeDataWrapper* wrapper) {
    if (!wrapper) return std::string();
    return collect([&](GMimeStream* sink) { return g_mime_data_wrapper_write_to_stream(wrapper, sink); });
}

std::optional<std::string> embeddedMessageText(GMimeMessagePart* part) {
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (!message) return std::string();
    char* text = g_mime_object_to_string(GMIME_OBJECT(message), nullptr);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
}

// Where the value of a `lowerName` header starts (just past its colon) when `line` is one; the
// parser allows white space between the name and the colon.
std::optional<std::size_t> headerValueStart(std::string_view line, std::string_view lowerName) {
    if (!startsWithIgnoringCase(line, lowerName)) return std::nullopt;
    std::size_t i = lowerName.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == ':') return i + 1;
    return std::nullopt;
}

bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower.find(lowerNeedle) != std::string::npos;
}

// One folded header line and the continuation lines after it; bounded so that a hostile run of
// continuation lines is read as ordinary lines past the bound.
constexpr std::size_t kMaxLogicalHeader = 64 * 1024;

// Applies the limits; nullopt when the text is within them all.
std::optional<std::string> applyLimits(std::string_view text, const MimeMessage::Limits& limits) {
    std::size_t containers = 0;
    std::size_t delimiters = 0;
    struct Cut {
        std::size_t begin, end;
    };
    std::vector<Cut> cuts;
    std::size_t truncateAt = std::string_view::npos;

    const std::size_t n = text.size();
    auto lineEndAt = [&](std::size_t from) {
        const std::size_t eol = text.find('\n', from);
        return eol == std::string_view::npos ? n : eol;
    };

    std::size_t pos = 0;
    while (pos < n && truncateAt == std::string_view::npos) {
        std::size_t lineEnd = lineEndAt(pos);
        std::size_t next = lineEnd < n ? lineEnd + 1 : n;
        const char first = text[pos];
        if (first == '-') {
            // Every line that could delimit a part counts, whether or not a boundary declares it,
            // so that no spelling of the boundary parameter gets past the bound.
            if (lineEnd - pos >= 3 && text[pos + 1] == '-' && ++delimiters > limits.maxParts) truncateAt = pos;
        } else if (first == 'C' || first == 'c') {
            const std::string_view line = text.substr(pos, lineEnd - pos);
            auto valueStart = headerValueStart(line, "content-type");
            const bool isType = valueStart.has_value();
            if (!isType) valueStart = headerValueStart(line, "content-disposition");
            if (valueStart) {
                std::size_t headerEnd = lineEnd;
                while (next < n && (text[next] == ' ' || text[next] == '\t') && headerEnd - pos < kMaxLogicalHeader) {
                    headerEnd = lineEndAt(next);
                    next = headerEnd < n ? headerEnd + 1 : n;
                }
                // The header's own text, without the CR of a CR LF line end.
                std::size_t valueEnd = headerEnd;
                if (valueEnd > pos && text[valueEnd - 1] == '\r') --valueEnd;
                const std::string_view header = text.substr(pos, valueEnd - pos);
                const std::string_view value = header.substr(*valueStart);
                if (isType && (containsIgnoringCase(value, "multipart/") || containsIgnoringCase(value, "message/")) &&
                    ++containers > limits.maxContainers) {
                    truncateAt = pos;
                    break;
                }
                std::size_t semicolons = 0;
                for (std::size_t i = 0; i < header.size(); ++i) {
                    if (header[i] == ';' && ++semicolons > limits.maxParameters) {
                        cuts.push_back({pos + i, pos + header.size()});
                        break;
                    }
                }
            }
        }
        pos = next;
    }

    if (truncateAt == std::string_view::npos && cuts.empty()) return std::nullopt;
    const std::size_t end = std::min(truncateAt, n);
    std::string out;
    out.reserve(end);
    std::size_t copied = 0;
    for (const Cut& cut : cuts) {
        if (cut.begin >= end) break;
        out.append(text.substr(copied, cut.begin - copied));
        copied = std::min(cut.end, end);
    }
    out.append(text.substr(copied, end - copied));
    return out;
}

}  // namespace

struct MimeMessage::Impl {
    GMimeMessage* message = nullptr;
    ~Impl() {
        if (message) g_object_unref(message);
    }
};

MimeMessage::MimeMessage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MimeMessage::MimeMessage(MimeMessage&&) noexcept = default;
MimeMessage& MimeMessage::operator=(MimeMessage&&) noexcept = default;
MimeMessage::~MimeMessage() = default;

std::string MimeMessage::boundedText(std::string_view text, const Limits& limits) {
    if (auto bounded = applyLimits(text, limits)) return *bounded;
    return std::string(text);
}

std::optional<MimeMessage> MimeMessage::parse(std::string_view text, const Limits& limits) {
    initGMime();
    const std::optional<std::string> bounded = applyLimits(text, limits);
    const std::string_view input = bounded ? std::string_view(*bounded) : text;

    // The memory stream copies the bytes, so the message does not depend on `text` afterwards.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(input.data(), input.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    if (!message) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->message = message;
    return MimeMessage(std::move(impl));
}

std::optional<MimeMessage::Part> MimeMessage::body() const {
    GMimeObject* part = g_mime_message_get_mime_part(impl_->message);
    if (!part) return std::nullopt;
    return Part(part);
}

bool MimeMessage::Part::isMultipart() const { return GMIME_IS_MULTIPART(gobj(object_)); }

std::vector<MimeMessage::Part> MimeMessage::Part::children() const {
    std::vector<Part> out;
    if (!isMultipart()) return out;
    auto* multipart = GMIME_MULTIPART(gobj(object_));
    const int count = g_mime_multipart_get_count(multipart);
    out.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) out.push_back(Part(child));
    return out;
}

std::optional<MimeMessage::ContentType> MimeMessage::Part::contentType() const {
    GMimeObject* object = gobj(object_);
    if (!g_mime_object_get_header(object, "Content-Type")) return std::nullopt;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return std::nullopt;
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    return ContentType{media ? media : "", sub ? sub : ""};
}

std::optional<std::string> MimeMessage::Part::contentTypeParameter(const char* name) const {
    GMimeObject* object = gobj(object_);
    if (!g_mime_object_get_header(object, "Content-Type")) return std::nullopt;
    const char* value = g_mime_object_get_content_type_parameter(object, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> MimeMessage::Part::dispositionType() const {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(gobj(object_));
    if (!disposition) return std::nullopt;
    const char* type = g_mime_content_disposition_get_disposition(disposition);
    return std::string(type ? type : "");
}

std::optional<std::string> MimeMessage::Part::rawBody() const {
    GMimeObject* object = gobj(object_);
    if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
        return readAll(content ? g_mime_data_wrapper_get_stream(content) : nullptr);
    }
    if (GMIME_IS_MESSAGE_PART(object)) return embeddedMessageText(GMIME_MESSAGE_PART(object));
    return std::nullopt;
}

std::optional<std::string> MimeMessage::Part::decodedBytes() const {
    GMimeObject* object = gobj(object_);
    if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
        // Well-formed base64 (the alphabet in groups of four, padding only at the end, lines
        // broken anywhere) has one reading, which a block decoder gives several times faster than
        // GMime's stream filter; anything else goes through GMime.
        if (content && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
            if (const auto raw = readAll(g_mime_data_wrapper_get_stream(content)))
                if (auto bytes = base64Decode(*raw)) return bytes;
        }
        return decodedContent(content);
    }
    if (GMIME_IS_MESSAGE_PART(object)) return embeddedMessageText(GMIME_MESSAGE_PART(object));
    return std::nullopt;
}

std::optional<std::string> MimeMessage::Part::decodedText() const {
    std::optional<std::string> bytes = decodedBytes();
    if (!bytes) return std::nullopt;
    if (auto charset = contentTypeParameter("charset")) return text::decode(*bytes, *charset);
    if (text::isValidUTF8(*bytes)) return bytes;
    return std::nullopt;
}

}  // namespace vt
