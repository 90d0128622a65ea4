/*
 * Collects a command as text parts with literal parts between them, then renders them for the wire
 * in pieces(). Arguments are checked and encoded as they are added, so pieces() only joins text
 * and inserts literal markers.
 */
#include "mail/ImapCommand.h"

#include "mail/ImapValue.h"
#include "mail/MailServerError.h"
#include "mail/ModifiedUtf7.h"

namespace vt {

// The last part is text from here on, which lets raw() and string() append to it unchecked.
ImapCommand::ImapCommand(std::string_view words) : verb_(words) { parts_.push_back(Part{std::string(words), false}); }

ImapCommand& ImapCommand::raw(std::string_view words) {
    parts_.back().text += ' ';
    parts_.back().text += words;
    return *this;
}

ImapCommand& ImapCommand::string(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw MailServerError(MailServerError::Kind::invalidArgument,
                              "An argument of " + verb_ + " contains CR, LF or NUL");
    bool quotable = true;
    for (unsigned char c : value) quotable = quotable && c >= 0x20 && c < 0x7f;
    if (quotable) {
        std::string& out = parts_.back().text;
        out += " \"";
        for (char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    } else {
        parts_.back().text += ' ';
        parts_.push_back(Part{std::string(value), true});
        // Later text needs a part of its own, or it would be added to the literal's bytes and
        // counted in its length.
        parts_.push_back(Part{{}, false});
    }
    return *this;
}

ImapCommand& ImapCommand::mailbox(std::string_view utf8Name) {
    if (equalsIgnoringCase(utf8Name, "INBOX")) return string("INBOX");
    if (utf8Name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return string(utf8Name);  // refused there, with the same text
    return string(encodeModifiedUtf7(utf8Name));
}

ImapCommand& ImapCommand::sensitive() {
    sensitive_ = true;
    return *this;
}

std::vector<std::string> ImapCommand::pieces(std::string_view tag, bool literalPlus) const {
    std::vector<std::string> out;
    std::string current(tag);
    current += ' ';
    for (const auto& part : parts_) {
        if (!part.literal) {
            current += part.text;
            continue;
        }
        // The count is in bytes: for tag V7, a two-byte "é" after LOGIN gives "V7 LOGIN {2}" and
        // CRLF as one piece.
        current += '{' + std::to_string(part.text.size()) + (literalPlus ? "+}\r\n" : "}\r\n");
        out.push_back(std::move(current));
        // The literal's bytes open the next piece, and the text after them follows in it.
        current = part.text;
    }
    current += "\r\n";
    out.push_back(std::move(current));
    if (literalPlus) {
        std::string joined;
        for (auto& p : out) joined += p;
        return {joined};
    }
    return out;
}

}  // namespace vt
