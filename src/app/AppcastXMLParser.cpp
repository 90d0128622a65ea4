/*
 * Turns the text of an update feed into a map of builds keyed by version, and picks the one to
 * offer as latest. parse() hands the whole text to expat, which calls back into startElement,
 * characters and endElement before XML_Parse returns. These share the current… fields as scratch
 * space for one item: an opening item tag resets them, its child elements and enclosure attributes
 * fill them, and its closing tag makes finishItem move them into the map. Once the document has
 * ended without error, parse() sorts the builds and chooses. An instance serves a single call.
 */
#include "app/AppcastXMLParser.h"

#include "app/VersionOrder.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <QString>
#include <QUrl>

#include <expat.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace vt {

namespace {

constexpr std::string_view kAppcastXMLParserTag = "AppcastXMLParser";

// The appcast format's own names, with the prefix its published format uses.
constexpr const char* kUpdaterVersion = "sparkle:version";
constexpr const char* kUpdaterShortVersion = "sparkle:shortVersionString";
constexpr const char* kUpdaterReleaseNotesLink = "sparkle:releaseNotesLink";
constexpr const char* kUpdaterMinimumSystemVersion = "sparkle:minimumSystemVersion";
constexpr const char* kStatus = "vellumtide:status";
constexpr const char* kStatusReason = "vellumtide:statusReason";

// Turns an element that held only whitespace into none, since its callers pass text that is
// already trimmed.
std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Lets unique_ptr release the expat parser on each return path of parse(), the error returns
// included.
struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

// expat takes plain function pointers plus a user-data pointer, so these static functions cast
// that pointer back to the object. Being a nested struct gives them access to the private
// handlers.
struct AppcastXMLParser::Handlers {
    static void XMLCALL start(void* self, const XML_Char* name, const XML_Char** attributes) {
        static_cast<AppcastXMLParser*>(self)->startElement(name, attributes);
    }
    static void XMLCALL end(void* self, const XML_Char* name) { static_cast<AppcastXMLParser*>(self)->endElement(name); }
    static void XMLCALL text(void* self, const XML_Char* s, int length) {
        static_cast<AppcastXMLParser*>(self)->characters(s, length);
    }
};

AppcastXMLParser::AppcastXMLParser(std::string data) : data_(std::move(data)) {}

AppcastXMLParser::~AppcastXMLParser() = default;

std::optional<ParsedAppcast> AppcastXMLParser::parse() {
    // The first run moves versions_ out and leaves scratch state behind, so a second call gives
    // none instead of an empty feed.
    if (used_) return std::nullopt;
    used_ = true;
    // No namespace processing: names arrive with their prefixes, as written.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        logLine(kAppcastXMLParserTag, "Failed to parse XML: %@", "unknown");
        return std::nullopt;
    }
    XML_Parser p = parser.get();
    // The handlers cast this pointer back to AppcastXMLParser, so it must be set before XML_Parse
    // and be exactly `this`.
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Handlers::start, &Handlers::end);
    XML_SetCharacterDataHandler(p, &Handlers::text);
    // Nothing outside the document is ever read: no parameter entities, and no handler for
    // external entity references, so they are never loaded. expat's own amplification limit
    // guards against entity expansion bombs.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_TRUE marks this as the last chunk, so a document that ends early is an error too. Builds
    // gathered before an error stay in versions_ and are not returned.
    if (XML_Parse(p, data_.data(), static_cast<int>(data_.size()), XML_TRUE) != XML_STATUS_OK) {
        const XML_LChar* message = XML_ErrorString(XML_GetErrorCode(p));
        std::string description = message ? std::string(message) : std::string();
        if (!description.empty())
            description += " (line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                           std::to_string(XML_GetCurrentColumnNumber(p)) + ")";
        logLine(kAppcastXMLParserTag, "Parse error: %@", description.empty() ? std::string("unknown") : description);
        logLine(kAppcastXMLParserTag, "Failed to parse XML: %@", description.empty() ? std::string("unknown") : description);
        return std::nullopt;
    }

    // Pointers into the map avoid copying each build for the sort. The sort is needed because the
    // map orders its keys as plain strings, where "10" comes before "9".
    std::vector<const AppcastVersionInfo*> ordered;
    ordered.reserve(versions_.size());
    for (const auto& [key, info] : versions_) ordered.push_back(&info);
    std::stable_sort(ordered.begin(), ordered.end(), [](const AppcastVersionInfo* a, const AppcastVersionInfo* b) {
        return compareVersionStrings(a->version, b->version) > 0;
    });
    ParsedAppcast result;
    // The highest supported build wins, even below a newer one with another status: if the sorted
    // order is 12, 11, 10 and 12 is marked "blocked", the latest is 11.
    for (const AppcastVersionInfo* info : ordered)
        if (info->status == "supported") {
            result.latestVersion = info->version;
            break;
        }
    // With no supported build at all, the highest one is named whatever its status; an empty feed
    // leaves latestVersion unset.
    if (!result.latestVersion && !ordered.empty()) result.latestVersion = ordered.front()->version;
    result.versions = std::move(versions_);
    return result;
}

void AppcastXMLParser::startElement(const char* name, const char** attributes) {
    currentElement_ = name;
    // Each element starts with empty text, so whitespace between tags never leaks into a value.
    // Text that stands before a nested child element is dropped as well.
    currentText_.clear();
    if (currentElement_ == "item") {
        isInItem_ = true;
        // Clears what the previous item left, so an item without a date or link cannot inherit its
        // neighbour's.
        currentVersion_.reset();
        currentShortVersion_.reset();
        currentStatusReason_.reset();
        currentDownloadURL_.reset();
        currentReleaseNotesURL_.reset();
        currentReleaseNotes_.reset();
        currentMinSystemVersion_.reset();
        currentPubDate_.reset();
        currentStatus_ = "supported";
    } else if (currentElement_ == "enclosure" && isInItem_ && attributes) {
        // expat passes attributes as alternating names and values, ended by a null pointer, hence
        // the step of two. Versions given here and as child elements write to the same fields, so
        // whichever comes later in the item wins.
        for (const char** a = attributes; a[0] && a[1]; a += 2) {
            if (std::strcmp(a[0], "url") == 0)
                currentDownloadURL_ = parseAppcastURL(a[1]);
            else if (std::strcmp(a[0], kUpdaterVersion) == 0)
                currentVersion_ = std::string(a[1]);
            else if (std::strcmp(a[0], kUpdaterShortVersion) == 0)
                currentShortVersion_ = std::string(a[1]);
        }
    }
}

void AppcastXMLParser::characters(const char* text, int length) {
    // expat may deliver one element's text in several pieces, and a piece is not null-terminated,
    // so each is appended by its length.
    if (length > 0) currentText_.append(text, static_cast<std::size_t>(length));
}

void AppcastXMLParser::endElement(const char* name) {
    // Skips elements outside an item, so the channel's own description is not taken for release
    // notes.
    if (!isInItem_) return;
    std::string_view element(name);
    std::string text = text::trimWhitespaceAndNewlines(currentText_);
    if (element == kUpdaterVersion) {
        currentVersion_ = text;
    } else if (element == kUpdaterShortVersion) {
        currentShortVersion_ = text;
    } else if (element == kUpdaterReleaseNotesLink) {
        currentReleaseNotesURL_ = parseAppcastURL(text);
    } else if (element == kUpdaterMinimumSystemVersion) {
        currentMinSystemVersion_ = text;
    } else if (element == kStatus) {
        // Lower-casing lets "Supported" match the exact comparison in parse().
        currentStatus_ = text::lowercased(text);
    } else if (element == kStatusReason) {
        currentStatusReason_ = nonEmpty(text);
    } else if (element == "description") {
        currentReleaseNotes_ = nonEmpty(text);
    } else if (element == "pubDate") {
        currentPubDate_ = parseAppcastDate(text);
    } else if (element == "item") {
        finishItem();
    }
    currentText_.clear();
}

void AppcastXMLParser::finishItem() {
    isInItem_ = false;
    // The build version is the key, with the short version as fallback: an item giving only short
    // version "1.2" gets "1.2" for both. With neither, the item is dropped.
    std::optional<std::string> version = currentVersion_ ? currentVersion_ : currentShortVersion_;
    if (!version) return;
    AppcastVersionInfo info;
    info.version = *version;
    info.shortVersionString = currentShortVersion_ ? *currentShortVersion_ : *version;
    info.status = currentStatus_;
    info.statusReason = currentStatusReason_;
    info.downloadURL = currentDownloadURL_;
    info.releaseNotesURL = currentReleaseNotesURL_;
    info.releaseNotes = currentReleaseNotes_;
    info.minimumSystemVersion = currentMinSystemVersion_;
    info.pubDate = currentPubDate_;
    // When two items share a version, the later one in the feed replaces the earlier one
    // completely.
    versions_[*version] = std::move(info);
}

std::optional<Date> parseAppcastDate(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8("EEE, dd MMM yyyy HH:mm:ss Z"),
                                 icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    // Lenient parsing would roll impossible values over, such as 32 January into February; strict
    // parsing rejects them.
    format.setLenient(false);
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    UDate millis = format.parse(input, position);
    // The whole input must be consumed, so a valid date followed by other text is refused, as is
    // empty text.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length() || position.getIndex() == 0)
        return std::nullopt;
    // ICU counts milliseconds since 1970 and Date takes seconds: 1748944800000 becomes 1748944800,
    // which is 3 June 2025, 10:00 UTC.
    return Date::fromTimeIntervalSince1970(millis / 1000.0);
}

std::optional<std::string> parseAppcastURL(const std::string& text) {
    if (text.empty()) return std::nullopt;
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    // QUrl serves only as a check; returning the original text keeps the address free of its
    // normalisation.
    return text;
}

}  // namespace vt
