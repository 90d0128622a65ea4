#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt {

// One client command, built from trusted protocol words and untrusted string arguments. Every
// string argument goes out as a quoted string, or as a literal when it holds bytes a quoted
// string cannot carry; CR, LF and NUL are refused (MailServerError::invalidArgument) when the
// argument is added, before anything is sent.
class ImapCommand {
public:
    // `words`: the command and any protocol text the library itself wrote ("UID FETCH").
    explicit ImapCommand(std::string_view words);

    // More protocol text written by the library (sequence sets, item lists), space-separated.
    ImapCommand& raw(std::string_view words);
    // An untrusted string (user name, password, mailbox name) as a quoted string or literal.
    ImapCommand& string(std::string_view value);
    // A mailbox name given in UTF-8, sent in modified UTF-7; "INBOX" in any case stays INBOX.
    ImapCommand& mailbox(std::string_view utf8Name);
    // Marks the command as carrying a secret: nothing of it may be logged.
    ImapCommand& sensitive();

    // The wire form for `tag`: the text up to and including each literal marker's CRLF, and the
    // text after the last literal. With `literalPlus`, markers are non-synchronising ("{n+}")
    // and the pieces may be sent back to back; otherwise the peer's "+" is awaited after each
    // piece but the last.
    std::vector<std::string> pieces(std::string_view tag, bool literalPlus) const;

    bool isSensitive() const { return sensitive_; }
    // The first words, for log lines and error texts ("LOGIN"); never the arguments.
    const std::string& verb() const { return verb_; }

private:
    struct Part {
        std::string text;
        bool literal = false;
    };
    std::string verb_;
    std::vector<Part> parts_;
    bool sensitive_ = false;
};

}  // namespace vt
