#include "triage/text/MimeMessage.h"

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "triage/text/TextScan.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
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

// The first `maxBytes` bytes `stream` gives from where it stands (all, with kWhole), and whether
// they are all it holds; nullopt when it reports a failure.
std::optional<MimeMessage::Decoded> readUpTo(GMimeStream* stream, std::size_t maxBytes) {
    MimeMessage::Decoded out;
    std::array<char, 64 * 1024> buffer;
    while (true) {
        // One byte past the window tells whether there is more.
        const std::size_t room = maxBytes == MimeMessage::kWhole ? buffer.size()
                                                                 : std::min(buffer.size(), maxBytes + 1 - out.bytes.size());
        const ssize_t n = g_mime_stream_read(stream, buffer.data(), room);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
        if (maxBytes != MimeMessage::kWhole && out.bytes.size() > maxBytes) {
            out.bytes.resize(maxBytes);
            out.whole = false;
            break;
        }
    }
    return out;
}

// The content with its transfer encoding undone, read through GMime's decoding filter as far as
// `maxBytes` asks.
std::optional<MimeMessage::Decoded> decodedContent(GMimeDataWrapper* wrapper, std::size_t maxBytes) {
    if (!wrapper) return MimeMessage::Decoded{};
    GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper);
    if (!source) return MimeMessage::Decoded{};
    g_mime_stream_reset(source);
    GMimeStream* filtered = g_mime_stream_filter_new(source);
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        GMimeFilter* decoder = g_mime_filter_basic_new(encoding, FALSE);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder);
        g_object_unref(decoder);
    }
    auto out = readUpTo(filtered, maxBytes);
    g_object_unref(filtered);
    g_mime_stream_reset(source);
    return out;
}

// The longest character set sequence a window may cut short (a stateful charset's escape
// included): the bytes the conversion of a window leaves out when the whole window fails.
constexpr std::size_t kLongestCutSequence = 8;

// A stream that keeps the first `limit` bytes written to it and refuses the rest, which ends the
// writer there: an embedded message is written out only as far as it is read.
struct VtWindowSink {
    GMimeStream parent;
    std::string* out;
    std::size_t limit;
    bool full;
};
struct VtWindowSinkClass {
    GMimeStreamClass parent_class;
};
G_DEFINE_TYPE(VtWindowSink, vt_window_sink, GMIME_TYPE_STREAM)

ssize_t windowSinkWrite(GMimeStream* stream, const char* buffer, std::size_t length) {
    auto* sink = reinterpret_cast<VtWindowSink*>(stream);
    const std::size_t room = sink->limit - sink->out->size();
    sink->out->append(buffer, std::min(room, length));
    if (length > room) {
        sink->full = true;
        return -1;
    }
    stream->position += static_cast<gint64>(length);
    return static_cast<ssize_t>(length);
}
ssize_t windowSinkRead(GMimeStream*, char*, std::size_t) { return -1; }
int windowSinkDone(GMimeStream*) { return 0; }
gboolean windowSinkAtEnd(GMimeStream*) { return TRUE; }
gint64 windowSinkSeek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 windowSinkTell(GMimeStream* stream) { return stream->position; }
gint64 windowSinkLength(GMimeStream*) { return -1; }
GMimeStream* windowSinkSubstream(GMimeStream*, gint64, gint64) { return nullptr; }

void vt_window_sink_class_init(VtWindowSinkClass* type) {
    GMimeStreamClass* stream = &type->parent_class;
    stream->read = windowSinkRead;
    stream->write = windowSinkWrite;
    stream->flush = windowSinkDone;
    stream->close = windowSinkDone;
    stream->eos = windowSinkAtEnd;
    stream->reset = windowSinkDone;
    stream->seek = windowSinkSeek;
    stream->tell = windowSinkTell;
    stream->length = windowSinkLength;
    stream->substream = windowSinkSubstream;
}
void vt_window_sink_init(VtWindowSink* sink) {
    sink->out = nullptr;
    sink->limit = 0;
    sink->full = false;
}

// The embedded message as text (its header block and body as GMime writes them), as far as
// `maxBytes`: a message forwarded whole is read within the same window as any other part.
std::optional<MimeMessage::Decoded> embeddedMessageText(GMimeMessagePart* part, std::size_t maxBytes) {
    MimeMessage::Decoded out;
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (!message) return out;
    auto* sink = static_cast<VtWindowSink*>(g_object_new(vt_window_sink_get_type(), nullptr));
    sink->out = &out.bytes;
    // One byte past the window tells whether there is more.
    sink->limit = maxBytes == MimeMessage::kWhole ? MimeMessage::kWhole : maxBytes + 1;
    const ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, GMIME_STREAM(sink));
    const bool full = sink->full;
    g_object_unref(sink);
    if (written < 0 && !full) return std::nullopt;
    if (out.bytes.size() > maxBytes) {
        out.bytes.resize(maxBytes);
        out.whole = false;
    }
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
    std::string bounded;         // the text with the limits applied, when they cut it
    GByteArray* text = nullptr;  // over the parsed text, which it does not own unless it is empty
    bool ownsBytes = false;
    ~Impl() {
        if (message) g_object_unref(message);
        // The streams that read the text went with the message; the text itself is not GLib's.
        if (text) g_byte_array_free(text, ownsBytes);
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
    auto impl = std::make_unique<Impl>();
    std::optional<std::string> bounded = applyLimits(text, limits);
    if (bounded) impl->bounded = std::move(*bounded);
    const std::string_view input = bounded ? std::string_view(impl->bounded) : text;

    // The stream reads the text where it lies, and the parts' contents are stretches of it
    // (persisted substreams) rather than copies. GMime only reads it.
    impl->ownsBytes = input.empty();
    impl->text = input.empty() ? g_byte_array_new()
                               : g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(input.data())), input.size());
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(impl->text);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_persist_stream(parser, TRUE);
    g_object_unref(stream);
    impl->message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    if (!impl->message) return std::nullopt;
    return MimeMessage(std::move(impl));
}

std::optional<MimeMessage::Part> MimeMessage::body() const {
    GMimeObject* part = g_mime_message_get_mime_part(impl_->message);
    if (!part) return std::nullopt;
    return Part(part, impl_->text);
}

bool MimeMessage::Part::isMultipart() const { return GMIME_IS_MULTIPART(gobj(object_)); }

std::vector<MimeMessage::Part> MimeMessage::Part::children() const {
    std::vector<Part> out;
    if (!isMultipart()) return out;
    auto* multipart = GMIME_MULTIPART(gobj(object_));
    const int count = g_mime_multipart_get_count(multipart);
    out.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) out.push_back(Part(child, text_));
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
    auto raw = rawBody(kWhole);
    if (!raw) return std::nullopt;
    return std::move(raw->bytes);
}

std::optional<MimeMessage::Decoded> MimeMessage::Part::rawBody(std::size_t maxBytes) const {
    GMimeObject* object = gobj(object_);
    if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
        GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
        if (!stream) return Decoded{};
        g_mime_stream_reset(stream);
        auto out = readUpTo(stream, maxBytes);
        g_mime_stream_reset(stream);
        return out;
    }
    if (GMIME_IS_MESSAGE_PART(object)) return embeddedMessageText(GMIME_MESSAGE_PART(object), maxBytes);
    return std::nullopt;
}

std::optional<std::string_view> MimeMessage::Part::rawBodyInText() const {
    GMimeObject* object = gobj(object_);
    if (!GMIME_IS_PART(object)) return std::nullopt;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream || !GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
    const GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!buffer || buffer != text_) return std::nullopt;
    const auto size = static_cast<gint64>(buffer->len);
    const gint64 begin = std::clamp<gint64>(stream->bound_start, 0, size);
    const gint64 end = stream->bound_end < 0 ? size : std::clamp<gint64>(stream->bound_end, begin, size);
    if (!buffer->data) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(buffer->data) + begin, static_cast<std::size_t>(end - begin));
}

std::optional<std::string> MimeMessage::Part::decodedBytes() const {
    auto decoded = decodedBytes(kWhole);
    if (!decoded) return std::nullopt;
    return std::move(decoded->bytes);
}

std::optional<MimeMessage::Decoded> MimeMessage::Part::decodedBytes(std::size_t maxBytes) const {
    GMimeObject* object = gobj(object_);
    if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
        // Well-formed base64 (the alphabet in groups of four, padding only at the end, lines
        // broken anywhere) has one reading, which a block decoder gives several times faster than
        // GMime's stream filter; anything else goes through GMime.
        if (content && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
            std::optional<std::string> copy;
            std::optional<std::string_view> raw = rawBodyInText();
            if (!raw && (copy = readAll(g_mime_data_wrapper_get_stream(content)))) raw = *copy;
            if (raw) {
                const bool windowed = maxBytes != kWhole;
                const std::string_view start = windowed ? base64StartFor(*raw, maxBytes + 1) : *raw;
                if (auto bytes = base64Decode(start)) {
                    Decoded out{std::move(*bytes), true};
                    if (windowed && out.bytes.size() > maxBytes) {
                        out.bytes.resize(maxBytes);
                        out.whole = false;
                    }
                    return out;
                }
            }
        }
        return decodedContent(content, maxBytes);
    }
    if (GMIME_IS_MESSAGE_PART(object)) return embeddedMessageText(GMIME_MESSAGE_PART(object), maxBytes);
    return std::nullopt;
}

std::optional<std::string> MimeMessage::Part::decodedText() const {
    auto decoded = decodedText(kWhole);
    if (!decoded) return std::nullopt;
    return std::move(decoded->bytes);
}

std::optional<MimeMessage::Decoded> MimeMessage::Part::decodedText(std::size_t maxBytes) const {
    std::optional<Decoded> decoded = decodedBytes(maxBytes);
    if (!decoded) return std::nullopt;
    const std::string_view bytes = decoded->bytes;
    if (auto charset = contentTypeParameter("charset")) {
        // A window may end inside a character: its start is converted without it.
        const std::size_t dropAtMost = decoded->whole ? 0 : std::min(kLongestCutSequence, bytes.size());
        for (std::size_t dropped = 0; dropped <= dropAtMost; ++dropped)
            if (auto text = text::decode(bytes.substr(0, bytes.size() - dropped), *charset))
                return Decoded{std::move(*text), decoded->whole};
        return std::nullopt;
    }
    const std::string_view valid = decoded->whole ? bytes : textscan::withoutCutSequence(bytes);
    if (!text::isValidUTF8(valid)) return std::nullopt;
    decoded->bytes.resize(valid.size());
    return decoded;
}

}  // namespace vt
