/*
 * Turns the newest inbox messages into previews by walking the UIDs downwards in windows. The scan
 * fetches a window's summaries, then the raw bytes of each message it keeps, and builds the
 * preview from both. Nothing is held between calls, so a caller pages further back by passing a
 * lower beforeUID.
 */
#include "triage/InboxPreviews.h"

#include "platform/Log.h"
#include "platform/Text.h"
#include "triage/text/EmailText.h"
#include "triage/text/HeaderSignals.h"
#include "triage/text/HtmlText.h"
#include "triage/IMAPClient.h"
#include "triage/MessageTriage.h"

#include <algorithm>

namespace vt {

EmailPreview InboxPreviews::makePreview(std::uint32_t uid, const MessageSummary& summary, std::string_view rawBytes) {
    const std::string rawText = MessageTriage::decodeRawMessage(rawBytes);
    EmailPreview preview;
    preview.uid = uid;
    if (summary.from)
        preview.sender = *summary.from;
    else
        preview.sender = headerValue("From", rawText).value_or("unknown");
    if (summary.subject)
        preview.subject = *summary.subject;
    else
        preview.subject = headerValue("Subject", rawText).value_or("(No Subject)");
    preview.date = summary.date;
    // Takes the raw bytes, not rawText, so that each MIME part can be decoded in its own charset.
    preview.parsedBody = plainBodyText(rawBytes);
    std::string snippet = text::prefix(preview.parsedBody, kSnippetCharacters);
    std::replace(snippet.begin(), snippet.end(), '\n', ' ');
    preview.snippet = text::trimWhitespaceAndNewlines(snippet);
    preview.rawSignals = signalsLine(detectHeaderSignals(rawText));
    return preview;
}

std::vector<EmailPreview> InboxPreviews::scan(IMAPClient& client, std::uint32_t uidNext, int count,
                                              std::optional<std::uint32_t> beforeUID, std::stop_token stop) {
    std::vector<EmailPreview> result;
    if (uidNext < 2) return result;
    // A negative count becomes 0 here; cast directly, it would turn into a huge target.
    const std::size_t wanted = count > 0 ? static_cast<std::size_t>(count) : 0;
    std::uint32_t start = beforeUID.value_or(uidNext);
    int windows = 0;
    while (result.size() < wanted && start > 1 && windows < kMaxWindows) {
        // With start 120 the window is 70 to 119; with start 51 or less it begins at 1, so the
        // unsigned subtraction cannot wrap.
        const std::uint32_t low = start > kWindow + 1 ? start - kWindow : 1;
        const std::uint32_t high = start - 1;
        auto summaries = client.fetchMessageSummaries(low, high, kBatchSize, stop);
        for (auto it = summaries.rbegin(); it != summaries.rend() && result.size() < wanted; ++it) {
            if (!it->uid || it->hasFlag("\\Deleted")) continue;
            std::string raw;
            try {
                raw = client.fetchRawMessage(*it->uid, stop, it->size);
            } catch (const std::exception& e) {
                logLine("Vellumtide IMAP", "Fetch preview error for UID %u: %@", *it->uid, describe(e));
                continue;
            }
            result.push_back(makePreview(*it->uid, *it, raw));
        }
        // The next window ends just below low, so windows neither overlap nor leave a gap, even
        // where UIDs are missing.
        start = low;
        ++windows;
    }
    std::sort(result.begin(), result.end(), [](const EmailPreview& a, const EmailPreview& b) { return a.uid > b.uid; });
    return result;
}

}  // namespace vt
