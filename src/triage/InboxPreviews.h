#pragma once

#include "mail/MessageSummary.h"
#include "triage/EmailPreview.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace vt {

class IMAPClient;

// The inbox previews of EmailTriageAgent::fetchRecentEmails: the scan of the newest UIDs in
// windows, and the preview of one message.
class InboxPreviews {
public:
    static constexpr std::uint32_t kWindow = 50;
    static constexpr int kMaxWindows = 10;
    static constexpr std::uint32_t kBatchSize = 10;
    static constexpr std::size_t kSnippetCharacters = 200;

    // Scans windows of 50 UIDs downwards from just below `beforeUID` (else `uidNext`), newest
    // first, until `count` previews exist, UID 1 is passed or 10 windows were scanned. `client`
    // has INBOX selected. A message flagged \Deleted (waiting for another client's expunge) is
    // left out; one whose raw fetch fails is logged and skipped; a failed window fetch fails the
    // call. The result is sorted by UID, highest first.
    static std::vector<EmailPreview> scan(IMAPClient& client, std::uint32_t uidNext, int count,
                                          std::optional<std::uint32_t> beforeUID, std::stop_token stop);

    // The preview of one message from its summary and its raw bytes as fetched.
    static EmailPreview makePreview(std::uint32_t uid, const MessageSummary& summary, std::string_view rawBytes);
};

}  // namespace vt
