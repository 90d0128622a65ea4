#pragma once

#include "mail/ImapValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt {

// A response code in brackets: "[UIDNEXT 6]", "[CAPABILITY IMAP4rev1 IDLE]", "[READ-WRITE]".
struct ResponseCode {
    std::string name;               // upper-cased
    std::vector<ImapValue> args;    // the arguments, tokenised
    bool operator==(const ResponseCode&) const = default;
};

// One complete server response: a continuation request ("+ ..."), a tagged completion
// ("A1 OK ..."), or untagged data ("* 3 EXISTS", "* LIST (...) "/" INBOX", "* BYE ...").
struct ImapResponse {
    enum class Kind { continuation, tagged, untagged };
    enum class Status { none, ok, no, bad, preauth, bye };

    Kind kind = Kind::untagged;
    std::string tag;                      // tagged only
    Status status = Status::none;         // tagged, and untagged OK/NO/BAD/PREAUTH/BYE
    std::optional<ResponseCode> code;     // status responses
    std::string text;                     // the human-readable text; the whole rest for "+"
    std::optional<std::uint32_t> number;  // "* 3 EXISTS": 3
    std::string name;                     // untagged data name, upper-cased: EXISTS, FETCH, LIST, ...
    std::vector<ImapValue> data;          // untagged data after the name
    // Why the parser refused the content of this response (framed whole, so the stream went on
    // after it); only `kind` and `tag` are set then.
    std::optional<std::string> refused;

    bool isStatus() const { return status != Status::none; }
    bool operator==(const ImapResponse&) const = default;

    // The response written back in wire form (CRLF included; strings quoted, or as literals when
    // they cannot be quoted). Parsing the result gives an equal response.
    std::string toWire() const;
};

}  // namespace vt
