/*
 * Writes a response back as one line of protocol text, with literals embedded where needed.
 * toWire() picks the layout from the kind first, then from whether there is a status:
 * continuation, status with optional code and text, or named data. Code arguments and data items
 * go through writeValue(), which calls itself for nested lists and appends to the one output
 * string.
 */
#include "mail/ImapResponse.h"

namespace vt {

namespace {

void writeValue(std::string& out, const ImapValue& v) {
    switch (v.kind) {
        case ImapValue::Kind::atom:
        // A number is written from its text, not from a numeric value, so digits received as "007"
        // go out as "007".
        case ImapValue::Kind::number: out += v.text; break;
        case ImapValue::Kind::nil: out += "NIL"; break;
        case ImapValue::Kind::string: {
            // The explicit length 3 keeps the NUL in the search set; a plain C string would end
            // before it. A string holding CR, LF or NUL cannot stand between quotes.
            bool quotable = v.text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
            if (quotable) {
                out += '"';
                for (char c : v.text) {
                    if (c == '"' || c == '\\') out += '\\';
                    out += c;
                }
                out += '"';
            } else {
                out += '{';
                // The count is of raw bytes with nothing escaped: a, CR, LF, b gives "{4}", CRLF,
                // then those four bytes.
                out += std::to_string(v.text.size());
                out += "}\r\n";
                out += v.text;
            }
            break;
        }
        case ImapValue::Kind::list: {
            out += '(';
            bool first = true;
            for (const auto& item : v.items) {
                if (!first) out += ' ';
                first = false;
                writeValue(out, item);
            }
            out += ')';
            break;
        }
    }
}

std::string_view statusWord(ImapResponse::Status s) {
    switch (s) {
        case ImapResponse::Status::ok: return "OK";
        case ImapResponse::Status::no: return "NO";
        case ImapResponse::Status::bad: return "BAD";
        case ImapResponse::Status::preauth: return "PREAUTH";
        case ImapResponse::Status::bye: return "BYE";
        case ImapResponse::Status::none: break;
    }
    return "";
}

}  // namespace

std::string ImapResponse::toWire() const {
    std::string out;
    if (kind == Kind::continuation) {
        out = "+ " + text + "\r\n";
        return out;
    }
    out = kind == Kind::tagged ? tag : "*";
    if (number) out += " " + std::to_string(*number);
    if (isStatus()) {
        out += ' ';
        out += statusWord(status);
        // The separator is written only when something follows, so a bare "* OK" gets no trailing
        // space; the same holds after the code's "]".
        if (code || !text.empty()) out += ' ';
        if (code) {
            out += '[' + code->name;
            for (const auto& arg : code->args) {
                out += ' ';
                writeValue(out, arg);
            }
            out += ']';
            if (!text.empty()) out += ' ';
        }
        out += text;
    } else {
        out += ' ' + name;
        for (const auto& v : data) {
            out += ' ';
            writeValue(out, v);
        }
    }
    out += "\r\n";
    return out;
}

}  // namespace vt
