#pragma once

#include "app/MenuEntry.h"
#include "platform/Dates.h"
#include "platform/Uuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct ProcessingLogEntry;

// The tray menu as data: what the menu controller decides to show, for the Qt glue to draw and
// for tests to read without a display. No Qt here.

// An account whose sign-in was refused, and whether it signs in through Google (OAuth).
struct SignInNeed {
    UUID accountId;
    bool oauth = false;
    bool operator==(const SignInNeed&) const = default;
};

// An account without an archive folder, the server having refused to make one: what the user
// reads of it (the server's words).
struct ArchiveFolderNeed {
    UUID accountId;
    std::string problem;
    bool operator==(const ArchiveFolderNeed&) const = default;
};

// What the menu shows besides the log.
struct MenubarState {
    bool isUpdateAvailable = false;
    std::optional<std::string> latestVersion;  // the short version named by the update item
    bool isModelMissing = false;
    // The model file in place is not a whole model or could not be loaded (a `couldNotLoad`
    // status): the model section says so and offers the download again.
    bool modelCouldNotLoad = false;
    std::optional<double> modelDownloadProgress;  // 0.0 to 1.0 while downloading
    bool hasNoAccounts = false;
    // The accounts whose sign-in is required, in the order their failures came (each once).
    std::vector<SignInNeed> signInRequired;
    // The accounts without an archive folder, in the order their failures came (each once).
    std::vector<ArchiveFolderNeed> archiveFolderMissing;
    // A feedback form address is configured: "Give Feedback / Report Bug…" is enabled.
    bool canSendFeedback = false;

    bool hasWarning() const {
        return hasNoAccounts || !signInRequired.empty() || isModelMissing || !archiveFolderMissing.empty();
    }
    bool operator==(const MenubarState&) const = default;
};

// What one read of the processing log gives the menu. An archived entry is one whose decision
// was to archive and that holds no error (a failed move is stored as an archive decision with
// its error).
struct ArchivedSummary {
    std::int64_t count = 0;                   // archived entries of the last 86,400 s up to now
    std::vector<std::string> recentSubjects;  // the five newest archived entries of any age, newest first
    bool operator==(const ArchivedSummary&) const = default;
};

inline constexpr double kArchivedCountWindowSeconds = 86400;
inline constexpr std::size_t kRecentArchivedCount = 5;
inline constexpr std::size_t kMenuSubjectLength = 50;

// "1 email archived in the last 24 hours", "<n> emails archived in the last 24 hours".
std::string archivedCountText(std::int64_t count);

// Counts the archived entries (above) whose timestamp is not before `now` minus 86,400 s nor after
// `now` (one stamped while the clock ran ahead is not of the last day), and takes the subjects of
// the five newest archived entries (the log is newest first).
ArchivedSummary summarizeArchived(const std::vector<ProcessingLogEntry>& entries, Date now);

// A subject as the recent list shows it: whole up to 50 characters, else its first 50 followed
// by "..." (characters are user-perceived characters).
std::string menuSubject(std::string_view subject);

// The menu in order: the update item, the warning sections, the count line, the recent list and
// the commands. Without a read of the log yet (`log` empty) the count line and the list say
// "Loading…".
std::vector<MenuEntry> buildMenu(const MenubarState& state, const std::optional<ArchivedSummary>& log);

}  // namespace vt
