/*
 * Turns the parsed value tree of a FETCH response into a MessageSummary. fetchAttributes() splits
 * the response into name and value pairs, decodeMessageSummary() looks up the ones it knows
 * through findAttribute(), and the helpers above them unpack the envelope, address lists and body
 * structure. Values are read by position and checked for shape first, so an item that is missing
 * or of the wrong kind leaves its field empty or at its default and the rest is still decoded. The
 * functions keep no state between calls.
 */
#include "mail/MessageSummaryDecoder.h"

#include "platform/EncodedWords.h"

#include <ctime>

namespace vt {

namespace {

// A null pointer, NIL and a list all give nullopt, so the result of item() can be passed in
// unchecked. An empty string is still a value.
std::optional<std::string> nstring(const ImapValue* v) {
    if (!v || v->isNil() || v->isList()) return std::nullopt;
    return v->text;
}

std::optional<std::string> decodedText(const ImapValue* v) {
    auto s = nstring(v);
    if (!s) return std::nullopt;
    return decodeEncodedWords(*s);
}

// The pointer points into `list` and lives no longer than it does.
const ImapValue* item(const ImapValue& list, std::size_t i) {
    if (!list.isList() || i >= list.items.size()) return nullptr;
    return &list.items[i];
}

// An envelope address list: ((name adl mailbox host) ...). Group markers (RFC 3501: a host of
// NIL opens a group, a mailbox of NIL closes it) are skipped; the group's members stay.
std::vector<std::string> addresses(const ImapValue* list) {
    std::vector<std::string> out;
    if (!list || !list->isList()) return out;
    for (const auto& address : list->items) {
        if (!address.isList() || address.items.size() < 4) continue;
        auto mailbox = nstring(&address.items[2]);
        auto host = nstring(&address.items[3]);
        if (!mailbox || !host) continue;
        // An empty host, unlike a NIL one, keeps the address, written without the "@".
        std::string addrSpec = host->empty() ? *mailbox : *mailbox + "@" + *host;
        auto name = decodedText(&address.items[0]);
        if (name && !name->empty())
            out.push_back(*name + " <" + addrSpec + ">");
        else
            out.push_back(addrSpec);
    }
    return out;
}

std::map<std::string, std::string> parameters(const ImapValue* v) {
    std::map<std::string, std::string> out;
    if (!v || !v->isList()) return out;
    // Keys and values alternate; a last key without a value is ignored. Where a key repeats, the
    // later value wins.
    for (std::size_t i = 0; i + 1 < v->items.size(); i += 2) {
        auto key = nstring(&v->items[i]);
        auto value = nstring(&v->items[i + 1]);
        if (key && value) out[asciiLowercased(*key)] = decodeEncodedWords(*value);
    }
    return out;
}

void disposition(const ImapValue* v, MessagePart& part) {
    if (!v || !v->isList() || v->items.empty()) return;
    if (auto type = nstring(&v->items[0])) part.disposition = asciiLowercased(*type);
    if (v->items.size() > 1) part.dispositionParameters = parameters(&v->items[1]);
}

// Appends the leaves below `body` in document order. The root comes with an empty section, so its
// children are "1", "2" and the first child of "2" is "2.1". Anything nested deeper than 64 levels
// is left out. A message/rfc822 part counts as one leaf: the structure inside it is not walked.
void bodyParts(const ImapValue& body, const std::string& section, std::vector<MessagePart>& out, int depth) {
    if (!body.isList() || body.items.empty() || depth > 64) return;
    if (body.items[0].isList()) {
        // Multipart: the child parts come first, then the subtype and extension data.
        int index = 0;
        for (const auto& child : body.items) {
            // The first item that is no list is the subtype, which ends the children.
            if (!child.isList()) break;
            ++index;
            std::string childSection = section.empty() ? std::to_string(index) : section + "." + std::to_string(index);
            bodyParts(child, childSection, out, depth + 1);
        }
        return;
    }
    // A leaf has seven basic fields, up to its size. A shorter one is dropped, but its number
    // stays used, so its siblings keep the right sections.
    if (body.items.size() < 7) return;
    MessagePart part;
    part.section = section.empty() ? "1" : section;
    part.type = asciiLowercased(nstring(&body.items[0]).value_or(""));
    part.subtype = asciiLowercased(nstring(&body.items[1]).value_or(""));
    part.parameters = parameters(&body.items[2]);
    part.contentId = nstring(&body.items[3]);
    part.description = decodedText(&body.items[4]);
    part.encoding = asciiLowercased(nstring(&body.items[5]).value_or(""));
    part.size = body.items[6].uint32Value().value_or(0);
    // Index of the MD5 field, which the disposition follows. Text parts have a line count before
    // it, message/rfc822 parts an envelope, a body and a line count, so the disposition sits at 8,
    // 9 or 11.
    std::size_t extension = 7;
    if (part.type == "text") extension = 8;
    if (part.type == "message" && part.subtype == "rfc822") extension = 10;
    disposition(item(body, extension + 1), part);
    out.push_back(std::move(part));
}

}  // namespace

std::vector<std::pair<std::string, ImapValue>> fetchAttributes(const ImapResponse& response) {
    std::vector<std::pair<std::string, ImapValue>> out;
    if (response.name != "FETCH" || response.data.empty() || !response.data[0].isList()) return out;
    const auto& items = response.data[0].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        // A name that is no atom is skipped together with its value, which keeps the pairs
        // aligned.
        if (!items[i].isAtom()) continue;
        out.emplace_back(asciiUppercased(items[i].text), items[i + 1]);
    }
    return out;
}

// The first match wins; the pointer is valid only while `attributes` is left unchanged.
const ImapValue* findAttribute(const std::vector<std::pair<std::string, ImapValue>>& attributes, std::string_view name) {
    for (const auto& [key, value] : attributes)
        if (equalsIgnoringCase(key, name)) return &value;
    return nullptr;
}

MessageSummary decodeMessageSummary(std::uint32_t sequenceNumber,
                                    const std::vector<std::pair<std::string, ImapValue>>& attributes) {
    MessageSummary summary;
    summary.sequenceNumber = sequenceNumber;
    if (auto* uid = findAttribute(attributes, "UID")) summary.uid = uid->uint32Value();
    if (auto* flags = findAttribute(attributes, "FLAGS"); flags && flags->isList())
        for (const auto& f : flags->items)
            if (f.isAtom()) summary.flags.push_back(f.text);
    if (auto* size = findAttribute(attributes, "RFC822.SIZE")) summary.size = size->uint32Value();
    if (auto* internal = findAttribute(attributes, "INTERNALDATE"))
        if (auto text = nstring(internal)) summary.internalDate = parseInternalDate(*text);
    // Envelope fields have fixed positions; 3 (sender), 4 (reply-to) and 8 (in-reply-to) are not
    // read.
    if (auto* envelope = findAttribute(attributes, "ENVELOPE"); envelope && envelope->isList()) {
        if (auto date = nstring(item(*envelope, 0))) summary.date = parseRFC5322Date(*date);
        summary.subject = decodedText(item(*envelope, 1));
        auto from = addresses(item(*envelope, 2));
        if (!from.empty()) summary.from = from.front();
        summary.to = addresses(item(*envelope, 5));
        summary.cc = addresses(item(*envelope, 6));
        summary.bcc = addresses(item(*envelope, 7));
        summary.messageId = nstring(item(*envelope, 9));
    }
    if (auto* body = findAttribute(attributes, "BODYSTRUCTURE")) bodyParts(*body, "", summary.parts, 0);
    return summary;
}

std::optional<Date> parseInternalDate(std::string_view text) {
    // dd-Mon-yyyy hh:mm:ss +zzzz; the day may be space-padded.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    char month[4] = {};
    char sign = 0;
    std::string s(text);
    // %3c writes no terminator; the zeroed fourth byte of `month` provides it. All eight fields
    // must convert.
    if (std::sscanf(s.c_str(), "%2d-%3c-%4d %2d:%2d:%2d %c%4d", &day, month, &year, &hour, &minute, &second, &sign, &zone) != 8)
        return std::nullopt;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (equalsIgnoringCase(month, months[i])) mon = i;
    // Second 60 admits a leap second, which timegm() carries into the next minute.
    if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || (sign != '+' && sign != '-'))
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm() takes the fields as UTC, whatever the local time zone; the offset is applied
    // afterwards.
    double unix = static_cast<double>(timegm(&tm));
    // The zone is hhmm read as one number: +0530 gives 530, so 5 * 3600 + 30 * 60 = 19800 seconds.
    // East of UTC is subtracted: 12:00:00 +0530 becomes 06:30:00 UTC.
    int offset = (zone / 100) * 3600 + (zone % 100) * 60;
    unix -= sign == '+' ? offset : -offset;
    return Date::fromTimeIntervalSince1970(unix);
}

}  // namespace vt
