#pragma once

#include "app/ParsedAppcast.h"

#include <optional>
#include <string>

namespace vt {

// Reads one update feed: an RSS 2.0 document in the appcast format, each item a build with the
// format's own version elements (names with its "sparkle:" prefix, matched as written: namespace
// processing is off) and the two elements of our own, "vellumtide:status" and
// "vellumtide:statusReason". Made for one feed and used once; not thread-safe.
//
// The XML is read with expat: parameter entities and external entities are never loaded, and
// text in CDATA sections is character data like any other (a status wrapped in CDATA counts).
// Malformed values inside a well-formed document are absorbed (an invalid URL or date becomes
// none, an item without any version is dropped); a document that is not well-formed gives none.
class AppcastXMLParser {
public:
    explicit AppcastXMLParser(std::string data);
    ~AppcastXMLParser();
    AppcastXMLParser(const AppcastXMLParser&) = delete;
    AppcastXMLParser& operator=(const AppcastXMLParser&) = delete;

    // The feed, or none (with the lines "[AppcastXMLParser] Parse error: …" and
    // "[AppcastXMLParser] Failed to parse XML: …") when the document is not well-formed XML.
    std::optional<ParsedAppcast> parse();

private:
    struct Handlers;

    void startElement(const char* name, const char** attributes);
    void endElement(const char* name);
    void characters(const char* text, int length);
    void finishItem();

    std::string data_;
    std::map<std::string, AppcastVersionInfo> versions_;
    std::string currentElement_;
    std::optional<std::string> currentVersion_;
    std::optional<std::string> currentShortVersion_;
    std::string currentStatus_ = "supported";
    std::optional<std::string> currentStatusReason_;
    std::optional<std::string> currentDownloadURL_;
    std::optional<std::string> currentReleaseNotesURL_;
    std::optional<std::string> currentReleaseNotes_;
    std::optional<std::string> currentMinSystemVersion_;
    std::optional<Date> currentPubDate_;
    std::string currentText_;
    bool isInItem_ = false;
    bool used_ = false;
};

// A feed date in the RFC 822 form the feed uses, "EEE, dd MMM yyyy HH:mm:ss Z" read with the
// POSIX English locale ("Tue, 03 Jun 2025 10:00:00 +0000"); none for anything else.
std::optional<Date> parseAppcastDate(const std::string& text);

// The text as a URL when it is one (absolute or relative, as written, under strict parsing);
// none for an empty text or one that is not a valid URL.
std::optional<std::string> parseAppcastURL(const std::string& text);

}  // namespace vt
