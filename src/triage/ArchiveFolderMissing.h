#pragma once

#include "mail/MailServerError.h"
#include "platform/Error.h"

#include <string>

namespace vt {

// An archive move that found no archive folder, and the server refused to make one (`refusal`,
// the CREATE's failure with the server's words). Described as
// "No archive folder: the server refused to create "INBOX.Archive": Invalid mailbox name."
class ArchiveFolderMissing : public Error {
public:
    ArchiveFolderMissing(std::string folder, MailServerError refusal);

    // The folder that could not be made, as the user reads mailbox names.
    const std::string& folder() const noexcept { return folder_; }
    const MailServerError& refusal() const noexcept { return refusal_; }
    // What the account's row and the tray say of it:
    // "The server refused to create "INBOX.Archive": Invalid mailbox name."
    std::string refusalText() const;

private:
    std::string folder_;
    MailServerError refusal_;
};

}  // namespace vt
