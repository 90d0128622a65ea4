/*
 * Turns the tray's flags and one read of the processing log into a flat list of menu entries.
 * summarizeArchived reduces the log to a count and a few subjects, and buildMenu combines that
 * summary with the flags, using the small helpers to fill in each entry. Nothing is kept between
 * calls, so a menu depends only on the two arguments of buildMenu, and the order in which entries
 * are pushed is the order of the menu.
 */
#include "app/MenubarMenu.h"

#include "platform/Text.h"
#include "records/ProcessingLogEntry.h"

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

// An entry is enabled exactly when it has a command. A caller that needs otherwise overrides the
// field on the returned entry, as buildMenu does for the feedback item.
MenuEntry item(std::string text, MenuCommand command, int tag = 0) {
    MenuEntry entry;
    entry.text = std::move(text);
    entry.command = command;
    entry.enabled = command != MenuCommand::none;
    entry.tag = tag;
    return entry;
}

MenuEntry line(std::string text, int tag = 0) { return item(std::move(text), MenuCommand::none, tag); }

MenuEntry detailLine(std::string text) {
    MenuEntry entry = line(std::move(text));
    entry.detail = true;
    return entry;
}

MenuEntry separator() {
    MenuEntry entry;
    entry.separator = true;
    return entry;
}

// "⚠️" is U+26A0 with the emoji presentation selector U+FE0F.
constexpr const char* kWarningSign = "\u26A0\uFE0F";

}  // namespace

// Only 1 takes the singular; 0 reads "0 emails archived in the last 24 hours".
std::string archivedCountText(std::int64_t count) {
    if (count == 1) return "1 email archived in the last 24 hours";
    return std::to_string(count) + " emails archived in the last 24 hours";
}

// Walks the whole log even after the subject list is full, because later entries can still fall
// inside the counting window. An empty log gives a count of 0 and no subjects, which buildMenu
// shows differently from a log not yet read.
ArchivedSummary summarizeArchived(const std::vector<ProcessingLogEntry>& entries, Date now) {
    ArchivedSummary summary;
    const Date cutoff = now.addingTimeInterval(-kArchivedCountWindowSeconds);
    for (const ProcessingLogEntry& entry : entries) {
        // A failed move is stored as an archive decision with its error: nothing was archived.
        if (!entry.decision || entry.errorOccurred) continue;
        // An entry stamped while the clock ran ahead is of no past day: counted, it would stay
        // in the count until a day past its stamp, days after the clock was put right.
        const double stamped = entry.timestamp.timeIntervalSinceReferenceDate;
        // Both ends are inclusive. With `now` at 100,000 s the cutoff is 13,600 s: stamps of
        // 13,600 and 100,000 count, 13,599 and 100,001 do not.
        if (stamped >= cutoff.timeIntervalSinceReferenceDate && stamped <= now.timeIntervalSinceReferenceDate) ++summary.count;
        // Deliberately outside the time test, so the count can be 0 while five subjects are
        // listed. It keeps the first five it meets, which are the newest only while the entries
        // arrive newest first.
        if (summary.recentSubjects.size() < kRecentArchivedCount) summary.recentSubjects.push_back(entry.subject);
    }
    return summary;
}

std::string menuSubject(std::string_view subject) {
    // A subject of 50 characters stays whole; one of 51 becomes its first 50 plus three dots, so
    // the result can be 53 long.
    if (text::characterCount(subject) <= kMenuSubjectLength) return std::string(subject);
    return text::prefix(subject, kMenuSubjectLength) + "...";
}

std::vector<MenuEntry> buildMenu(const MenubarState& state, const std::optional<ArchivedSummary>& log) {
    std::vector<MenuEntry> menu;

    // Both conditions matter: an update may be flagged without a version to name, and then the
    // item is left out and the version is not dereferenced.
    if (state.isUpdateAvailable && state.latestVersion) {
        MenuEntry update = item("Update to version " + *state.latestVersion + " available", MenuCommand::checkForUpdates);
        update.shortcut = "Ctrl+U";
        update.symbol = "arrow.down.circle";
        menu.push_back(update);
        menu.push_back(separator());
    }
    // Tested before the plain missing case, which would otherwise hide the download command.
    // modelCouldNotLoad has no effect unless isModelMissing is also set.
    if (state.isModelMissing && state.modelCouldNotLoad) {
        menu.push_back(line(std::string(kWarningSign) + " AI Model Could Not Be Loaded"));
        menu.push_back(detailLine("   Email processing is paused"));
        menu.push_back(item("Download Model Again", MenuCommand::downloadModel));
        menu.push_back(separator());
    } else if (state.isModelMissing) {
        menu.push_back(line(std::string(kWarningSign) + " AI Model Not Ready"));
        if (state.modelDownloadProgress) {
            // Rounded down, so 0.999 shows 99% and 100% appears only once the progress reaches
            // 1.0.
            const auto percent = static_cast<std::int64_t>(std::floor(*state.modelDownloadProgress * 100));
            menu.push_back(detailLine("   Downloading\u2026 " + std::to_string(percent) + "%"));
        } else {
            menu.push_back(detailLine("   Email processing is paused"));
        }
        menu.push_back(separator());
    }
    if (state.hasNoAccounts) {
        menu.push_back(line(std::string(kWarningSign) + " No Email Account Connected"));
        menu.push_back(detailLine("   Connect an account to start filtering"));
        menu.push_back(item("Add Account\u2026", MenuCommand::openAccountSettings));
        menu.push_back(separator());
    }
    // One section covers all the accounts in the list, and the emptiness test is what makes back()
    // below valid.
    if (!state.signInRequired.empty()) {
        menu.push_back(line(std::string(kWarningSign) + " Account Sign-In Required"));
        menu.push_back(detailLine("   Email monitoring is paused"));
        // The remedy follows the account of the latest failure: Google accounts sign in again
        // in the browser; a password account's password is changed in the Accounts tab.
        if (state.signInRequired.back().oauth)
            menu.push_back(item("Sign In Again\u2026", MenuCommand::reauthorize));
        else
            menu.push_back(item("Open Account Settings\u2026", MenuCommand::openAccountSettings));
        menu.push_back(separator());
    }
    if (!state.archiveFolderMissing.empty()) {
        menu.push_back(line(std::string(kWarningSign) + " No Archive Folder"));
        std::vector<std::string> shown;
        for (const ArchiveFolderNeed& need : state.archiveFolderMissing) {
            // Accounts with the same problem text share one line: problems A, B, A give the two
            // lines A and B, in order of first appearance.
            if (std::find(shown.begin(), shown.end(), need.problem) != shown.end()) continue;
            shown.push_back(need.problem);
            menu.push_back(detailLine("   " + need.problem));
        }
        menu.push_back(item("Open Account Settings\u2026", MenuCommand::openAccountSettings));
        menu.push_back(separator());
    }

    menu.push_back(line(log ? archivedCountText(log->count) : "Loading\u2026", kCountLineTag));
    menu.push_back(separator());
    MenuEntry heading = line("Last 5 archived emails", kRecentHeadingTag);
    // Three cases: no read yet, a read that found nothing archived, and a read with subjects.
    if (!log) {
        menu.push_back(heading);
        menu.push_back(line("Loading\u2026", kRecentPlaceholderTag));
    } else if (log->recentSubjects.empty()) {
        // The heading is hidden rather than left out, so an entry with its tag is in the menu in
        // all three cases.
        heading.visible = false;
        menu.push_back(heading);
        menu.push_back(line("No emails archived yet"));
    } else {
        menu.push_back(heading);
        for (const std::string& subject : log->recentSubjects) {
            const std::string shown = menuSubject(subject);
            MenuEntry recent = line("  " + shown);
            // Built from the shortened subject without the two spaces of indent, which serve only
            // the visible text.
            recent.accessibilityLabel = shown + ", Archived";
            menu.push_back(recent);
        }
    }
    menu.push_back(item("View Full Log", MenuCommand::openProcessingLog, kViewFullLogTag));
    menu.push_back(separator());
    menu.push_back(item("Edit Prompt", MenuCommand::openPromptSettings));
    menu.push_back(item("Settings", MenuCommand::openSettings));
    MenuEntry feedback = item("Give Feedback / Report Bug\u2026", MenuCommand::sendFeedback);
    // Replaces the true that item() set; the entry keeps its command either way.
    feedback.enabled = state.canSendFeedback;
    menu.push_back(feedback);
    menu.push_back(separator());
    menu.push_back(item("Quit Vellumtide", MenuCommand::quit));
    return menu;
}

}  // namespace vt
