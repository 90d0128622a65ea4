/*
 * Turns stored log entries into display rows for one chosen day. loadEntries() reads the log in a
 * background task and posts the result to the main thread, where it replaces entries_ and the
 * signals go out; a generation number decides which of several overlapping loads may do so.
 * dayRows() keeps no result: it filters entries_ through listedDay() and formats them at every
 * read. The filter and the titles both take today from calendar_, so its clock and time zone steer
 * them together.
 */
#include "settings/ProcessingLogViewModel.h"

#include "app/AppServices.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/TaskRunner.h"
#include "platform/Text.h"
#include "records/ProcessingLogManager.h"
#include "settings/RelativeDateText.h"

#include <QPointer>
#include <QVariantMap>

#include <cmath>

namespace vt {

namespace {

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// How each decision badge looks, in the order of LogEntryRow::Badge.
struct BadgeLook {
    const char* name;
    const char* symbol;
    const char* label;
    const char* tooltip;
};
// dayRows() indexes this table with the enum's integer value and no bounds check, so a new Badge
// needs its row here at the same position.
constexpr BadgeLook kBadges[] = {
    {"error", "exclamationmark.triangle.fill", "Error occurred", "Error"},
    {"archived", "archivebox.fill", "Archived", "Archived"},
    {"kept", "checkmark.circle.fill", "Kept in inbox", "Kept"},
};
// The details' styles, in the order of LogEntryRow::DetailStyle.
constexpr const char* kDetailStyles[] = {"error", "missing", "reasoning"};

}  // namespace

QDate ActivityCalendar::today() const { return now().toTimeZone(timeZone).date(); }

QDate ActivityCalendar::dayOf(Date date) const {
    // Rounding down, not toward zero, keeps moments before 1970 on their own day: -0.0005 s is
    // -0.5 ms and becomes -1, still 31 December 1969 in UTC, where a bare cast would give 0 and 1
    // January.
    const auto ms = static_cast<qint64>(std::floor(date.timeIntervalSince1970() * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(ms, timeZone).date();
}

// Where a clock change skips midnight, Qt gives the first moment that exists on that day, so this
// need not be 00:00.
QDateTime ActivityCalendar::startOf(QDate day) const { return day.startOfDay(timeZone); }

QString LogEntryRow::senderName(const std::string& sender) {
    if (const auto open = sender.find('"'); open != std::string::npos) {
        // An empty pair of quotes does not count as a name. For "News" <x> the quotes are at 0 and
        // 5, so the four characters from 1 on are taken.
        if (const auto close = sender.find('"', open + 1); close != std::string::npos && close > open + 1)
            return QString::fromStdString(sender.substr(open + 1, close - open - 1));
    }
    if (const auto angle = sender.find('<'); angle != std::string::npos) {
        const std::string name = text::trimWhitespace(std::string_view(sender).substr(0, angle));
        // A value that begins with "<" has nothing before it and falls through to being shown
        // whole.
        if (!name.empty()) return QString::fromStdString(name);
    }
    return QString::fromStdString(sender);
}

LogEntryRow::Badge LogEntryRow::badge(const ProcessingLogEntry& entry) {
    if (entry.errorOccurred) return Badge::error;
    return entry.decision ? Badge::archived : Badge::kept;
}

QString LogEntryRow::detailText(const ProcessingLogEntry& entry) {
    if (entry.errorOccurred) {
        if (isEmpty(entry.errorMessage)) return QStringLiteral("LLM processing failed");
        return QStringLiteral("Error: ") + QString::fromStdString(*entry.errorMessage);
    }
    if (isEmpty(entry.reasoning)) return QStringLiteral("No reasoning available");
    return QString::fromStdString(*entry.reasoning);
}

LogEntryRow::DetailStyle LogEntryRow::detailStyle(const ProcessingLogEntry& entry) {
    // Tests the same conditions in the same order as detailText(), so that the style fits the
    // text; a change to one belongs in the other too.
    if (entry.errorOccurred) return DetailStyle::error;
    return isEmpty(entry.reasoning) ? DetailStyle::missing : DetailStyle::reasoning;
}

ProcessingLogViewModel::ProcessingLogViewModel(QObject* parent) : AppViewModel(parent) {}

ProcessingLogViewModel::ProcessingLogViewModel(AppServices& services, ActivityCalendar calendar, QObject* parent)
    : AppViewModel(services, parent), calendar_(std::move(calendar)) {
    attach(services);
}

ProcessingLogViewModel::~ProcessingLogViewModel() = default;

// Shared ownership lets a running load keep the manager alive after this object is gone.
void ProcessingLogViewModel::attached() { logManager_ = std::make_shared<ProcessingLogManager>(); }

QDate ProcessingLogViewModel::selectedDay() const {
    const QDate today = calendar_.today();
    // The offset counts back from today as it is at the moment of the call, so after midnight the
    // same offset means the next calendar day.
    const QDate day = today.addDays(-selectedDayOffset_);
    return day.isValid() ? day : today;
}

QDateTime ProcessingLogViewModel::selectedDate() const {
    const QDateTime start = calendar_.startOf(selectedDay());
    return start.isValid() ? start : calendar_.startOf(calendar_.today());
}

QString ProcessingLogViewModel::selectedDayTitle() const {
    const QString date = calendar_.locale.toString(selectedDay(), QStringLiteral("dddd, MMM d"));
    if (selectedDayOffset_ == 0) return QStringLiteral("Today, ") + date;
    if (selectedDayOffset_ == 1) return QStringLiteral("Yesterday, ") + date;
    return date;
}

QString ProcessingLogViewModel::emptyDayText() const {
    return QStringLiteral("No emails processed on ") + selectedDayTitle().toLower();
}

// Both ends of the range are included. With today 10 March, first is 4 March: mail sent on 4 March
// is listed there; mail sent on 1 March and processed on 9 March goes under 9 March; if it was
// processed on 2 March, the clamp puts it under 4 March.
QDate ProcessingLogViewModel::listedDay(const ProcessingLogEntry& entry) const {
    const QDate today = calendar_.today();
    const QDate first = today.addDays(-kLastDayOffset);
    const QDate sent = calendar_.dayOf(entry.dateSent);
    if (sent >= first && sent <= today) return sent;
    return std::clamp(calendar_.dayOf(entry.timestamp), first, today);
}

bool ProcessingLogViewModel::isEntryOnSelectedDay(const ProcessingLogEntry& entry) const {
    return listedDay(entry) == selectedDay();
}

std::vector<ProcessingLogEntry> ProcessingLogViewModel::selectedDayEntries() const {
    std::vector<ProcessingLogEntry> day;
    for (const auto& entry : entries_)
        if (isEntryOnSelectedDay(entry)) day.push_back(entry);
    return day;
}

QString ProcessingLogViewModel::timeText(Date date) const {
    if (calendar_.dayOf(date) == calendar_.today()) {
        // Now comes from the calendar's clock, not the system's, so the phrase agrees with the
        // today tested above. Milliseconds are divided by 1000.0 to keep the fraction of a second.
        const Date now = Date::fromTimeIntervalSince1970(static_cast<double>(calendar_.now().toMSecsSinceEpoch()) / 1000.0);
        return relativeDateText(date, now, calendar_.locale.name().toStdString(), RelativeDateStyle::abbreviated);
    }
    const auto ms = static_cast<qint64>(std::floor(date.timeIntervalSince1970() * 1000.0));
    return calendar_.locale.toString(QDateTime::fromMSecsSinceEpoch(ms, calendar_.timeZone).time(), QLocale::ShortFormat);
}

QVariantList ProcessingLogViewModel::dayRows() const {
    QVariantList rows;
    for (const auto& entry : selectedDayEntries()) {
        QVariantMap row;
        row[QStringLiteral("id")] = QString::fromStdString(entry.id.string());
        row[QStringLiteral("timeText")] = timeText(entry.dateSent);
        row[QStringLiteral("senderName")] = LogEntryRow::senderName(entry.sender);
        row[QStringLiteral("sender")] = QString::fromStdString(entry.sender);
        row[QStringLiteral("subject")] = QString::fromStdString(entry.subject);
        const BadgeLook& look = kBadges[static_cast<int>(LogEntryRow::badge(entry))];
        row[QStringLiteral("badge")] = QString::fromLatin1(look.name);
        row[QStringLiteral("badgeSymbol")] = QString::fromLatin1(look.symbol);
        row[QStringLiteral("badgeLabel")] = QString::fromLatin1(look.label);
        row[QStringLiteral("badgeTooltip")] = QString::fromLatin1(look.tooltip);
        row[QStringLiteral("detailText")] = LogEntryRow::detailText(entry);
        row[QStringLiteral("detailStyle")] = QString::fromLatin1(kDetailStyles[static_cast<int>(LogEntryRow::detailStyle(entry))]);
        rows.push_back(row);
    }
    return rows;
}

void ProcessingLogViewModel::loadEntries() {
    if (!services()) return;
    // A call made during a load starts another one but announces no second change, as the loading
    // state is already on.
    if (!isLoading_) {
        isLoading_ = true;
        emit isLoadingChanged();
    }
    clearError();
    // Two calls in a row get 1 and 2. When the result of 1 arrives, the counter stands at 2, so it
    // is dropped and the loading state stays on until the result of 2.
    const auto generation = ++loadGeneration_;
    QPointer<ProcessingLogViewModel> self(this);
    AppServices& services = *this->services();
    // The task works on its own reference to the manager and merely passes `self` along; the
    // pointer is tested and used in the posted step, on the thread where this object lives.
    services.tasks().start("Loading the processing log", [&services, self, generation, manager = logManager_](std::stop_token) {
        auto entries = manager->getAllEntries();
        services.mainThread().post([self, generation, entries = std::move(entries)]() mutable {
            if (!self || generation != self->loadGeneration_) return;
            // Entries and loading flag are both set before the first signal, so a handler of any
            // of them sees the finished state.
            self->entries_ = std::move(entries);
            self->isLoading_ = false;
            logLine("Vellumtide", "ProcessingLogViewModel: Loaded %d entries", self->entries_.size());
            emit self->entriesChanged();
            emit self->dayRowsChanged();
            emit self->isLoadingChanged();
            emit self->loaded();
        });
    });
}

// Does no range check of its own: the two callers keep the offset between 0 and kLastDayOffset.
// The rows depend on the day, hence the second signal.
void ProcessingLogViewModel::setSelectedDayOffset(int offset) {
    if (offset == selectedDayOffset_) return;
    selectedDayOffset_ = offset;
    emit selectedDayChanged();
    emit dayRowsChanged();
}

void ProcessingLogViewModel::goToPreviousDay() {
    if (selectedDayOffset_ < kLastDayOffset) setSelectedDayOffset(selectedDayOffset_ + 1);
}

void ProcessingLogViewModel::goToNextDay() {
    if (selectedDayOffset_ >= 1) setSelectedDayOffset(selectedDayOffset_ - 1);
}

void ProcessingLogViewModel::clearError() {
    if (!errorMessage_) return;
    errorMessage_.reset();
    emit errorMessageChanged();
}

}  // namespace vt
