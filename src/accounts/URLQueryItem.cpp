/*
 * Splits URL queries into decoded name and value pairs and builds them back with percent-encoding.
 * A query is cut out of its URL with queryOfURL, split by parseURLQuery and searched by name with
 * firstValue; encodeURLQuery goes the other way.
 */
#include "accounts/URLQueryItem.h"

#include "platform/HttpClient.h"

namespace vt {

namespace {

// "&", "=", "+", "#" and "%" are left out, because a reader of the query could take them as
// syntax.
bool staysInQuery(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case ';':
        case ':': case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

std::string encodeComponent(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (staysInQuery(c)) {
            out += static_cast<char>(c);
        } else {
            // The space 0x20 gives 2 and 0, so "%20"; a two-byte UTF-8 character becomes two
            // escapes.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<URLQueryItem>> parseURLQuery(std::string_view query) {
    std::vector<URLQueryItem> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        URLQueryItem item;
        // Only the first "=" splits, so "a=b=c" is a with "b=c"; without one, npos makes the whole
        // piece the name.
        auto eq = piece.find('=');
        auto name = percentDecode(piece.substr(0, eq));
        if (!name) return std::nullopt;
        item.name = *name;
        if (eq != std::string_view::npos) {
            auto value = percentDecode(piece.substr(eq + 1));
            if (!value) return std::nullopt;
            item.value = *value;
        }
        items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

std::string_view queryOfURL(std::string_view url) {
    // The fragment goes first, so a "?" inside it is not taken for a query.
    auto hash = url.find('#');
    if (hash != std::string_view::npos) url = url.substr(0, hash);
    auto question = url.find('?');
    if (question == std::string_view::npos) return {};
    return url.substr(question + 1);
}

std::optional<std::string> firstValue(const std::vector<URLQueryItem>& items, std::string_view name) {
    for (auto& item : items)
        if (item.name == name && item.value) return item.value;
    return std::nullopt;
}

std::string encodeURLQuery(const std::vector<URLQueryItem>& items) {
    std::string out;
    for (auto& item : items) {
        if (!out.empty()) out += '&';
        out += encodeComponent(item.name);
        // No value writes "b", an empty one "b=", which keeps the two apart when parsed again.
        if (item.value) {
            out += '=';
            out += encodeComponent(*item.value);
        }
    }
    return out;
}

}  // namespace vt
