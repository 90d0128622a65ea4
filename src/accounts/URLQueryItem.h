#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// One name of a URL query, with its value when it has one ("a=1&b" gives a = "1" and b without
// a value).
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const URLQueryItem&) const = default;
};

// The items of a query (the text after "?", without the fragment), percent-decoded; "+" is
// left as it is. nullopt when an escape is malformed or decodes to something that is not UTF-8.
std::optional<std::vector<URLQueryItem>> parseURLQuery(std::string_view query);
// The query of a URL: the text between the first "?" and "#" (empty when there is none).
std::string_view queryOfURL(std::string_view url);
// The value of the first item named `name` that has a value.
std::optional<std::string> firstValue(const std::vector<URLQueryItem>& items, std::string_view name);

// A query from items, in order. Characters a query may hold stay as they are ("/", ":", "@",
// "?" among them); everything else, and "&", "=", "+" and "#", is percent-encoded, so a space
// becomes "%20".
std::string encodeURLQuery(const std::vector<URLQueryItem>& items);

}  // namespace vt
