#pragma once

#include "settings/AppViewModel.h"
// moc cannot read the C++20 library headers the entry's types bring in; it needs only the name.
#ifndef Q_MOC_RUN
#include "records/ProcessingLogEntry.h"
#endif

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vt {

class ProcessingLogManager;
struct Date;
struct ProcessingLogEntry;

// The calendar the Activity tab pages through: the user's time zone and locale and the clock.
// Tests fix all three.
struct ActivityCalendar {
    QTimeZone timeZone = QTimeZone::systemTimeZone();
    QLocale locale;
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

    QDate today() const;
    QDate dayOf(Date date) const;
    QDateTime startOf(QDate day) const;
};

// How one processing-log entry shows in the Activity tab.
struct LogEntryRow {
    enum class Badge { error, archived, kept };
    enum class DetailStyle { error, missing, reasoning };

    // The display name of a From value: the text between its first pair of double quotes, else
    // what stands before "<" (blanks trimmed), else the value as it is.
    static QString senderName(const std::string& sender);
    // An error wins over an archive decision.
    static Badge badge(const ProcessingLogEntry& entry);
    // "LLM processing failed", "Error: <message>", "No reasoning available" or the reasoning.
    static QString detailText(const ProcessingLogEntry& entry);
    static DetailStyle detailStyle(const ProcessingLogEntry& entry);
};

// The Activity tab's view of the processing log: loads every entry through a log manager of its
// own (off the main thread), keeps which of the last seven days is shown (0 today, up to 6 days
// back) and gives the rows of that day, in the log's order (most recently processed first).
// An entry is listed under the calendar day it was sent; one whose sent day lies outside the
// seven days that can be shown (old mail caught up, a wrong or forged Date header) is listed
// under the day it was processed, so nothing stored is out of sight. Main thread only.
class ProcessingLogViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
    // The log holds at least one entry, on any day.
    Q_PROPERTY(bool hasEntries READ hasEntries NOTIFY entriesChanged)
    Q_PROPERTY(int selectedDayOffset READ selectedDayOffset NOTIFY selectedDayChanged)
    Q_PROPERTY(QString selectedDayTitle READ selectedDayTitle NOTIFY selectedDayChanged)
    Q_PROPERTY(bool canGoToPreviousDay READ canGoToPreviousDay NOTIFY selectedDayChanged)
    Q_PROPERTY(bool canGoToNextDay READ canGoToNextDay NOTIFY selectedDayChanged)
    // "No emails processed on " and the title in lower case.
    Q_PROPERTY(QString emptyDayText READ emptyDayText NOTIFY selectedDayChanged)
    // The rows of the selected day: maps with id, timeText, senderName, sender, subject, badge
    // ("error", "archived", "kept"), badgeSymbol, badgeLabel, badgeTooltip, detailText and
    // detailStyle ("error", "missing", "reasoning").
    Q_PROPERTY(QVariantList dayRows READ dayRows NOTIFY dayRowsChanged)

public:
    static constexpr int kLastDayOffset = 6;

    explicit ProcessingLogViewModel(QObject* parent = nullptr);
    // Does not load: call loadEntries().
    explicit ProcessingLogViewModel(AppServices& services, ActivityCalendar calendar = {}, QObject* parent = nullptr);
    ~ProcessingLogViewModel() override;

    const std::vector<ProcessingLogEntry>& entries() const { return entries_; }
    bool isLoading() const { return isLoading_; }
    QString errorMessage() const { return errorMessage_.value_or(QString()); }
    bool hasError() const { return errorMessage_.has_value(); }
    bool hasEntries() const { return !entries_.empty(); }
    int selectedDayOffset() const { return selectedDayOffset_; }
    // The first moment of the selected day (days counted on the calendar, not in 86,400 s).
    QDateTime selectedDate() const;
    QDate selectedDay() const;
    QString selectedDayTitle() const;
    bool canGoToPreviousDay() const { return selectedDayOffset_ < kLastDayOffset; }
    bool canGoToNextDay() const { return selectedDayOffset_ >= 1; }
    QString emptyDayText() const;
    // The day an entry is listed under (see the class comment).
    QDate listedDay(const ProcessingLogEntry& entry) const;
    bool isEntryOnSelectedDay(const ProcessingLogEntry& entry) const;
    std::vector<ProcessingLogEntry> selectedDayEntries() const;
    QVariantList dayRows() const;
    // Today: the relative phrase from now in the locale's short units ("5 min. ago"); any other
    // day: the time of day in the locale's short format.
    QString timeText(Date date) const;

    // Replaces the entries with the log as it stands; shows the loading state meanwhile. A later
    // call supersedes one still running.
    Q_INVOKABLE void loadEntries();
    Q_INVOKABLE void goToPreviousDay();
    Q_INVOKABLE void goToNextDay();
    Q_INVOKABLE void clearError();

signals:
    void isLoadingChanged();
    void errorMessageChanged();
    void entriesChanged();
    void selectedDayChanged();
    void dayRowsChanged();
    // After a load has put its entries in place.
    void loaded();

protected:
    void attached() override;

private:
    void setSelectedDayOffset(int offset);

    ActivityCalendar calendar_;
    std::shared_ptr<ProcessingLogManager> logManager_;
    std::vector<ProcessingLogEntry> entries_;
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
    int selectedDayOffset_ = 0;
    std::uint64_t loadGeneration_ = 0;
};

}  // namespace vt
