/*
 * Turns an account's live state into the text, colour and flags of its row. The constructor, the
 * status setters and the state object's change signal lead to refresh(), which gathers the inputs,
 * lets describe() pick one status and emits statusChanged if something visible differs. describe()
 * is static and works from its arguments alone. The save failure runs apart from this, with a
 * signal of its own.
 */
#include "settings/AccountRowModel.h"

#include "settings/RelativeDateText.h"

namespace vt {

// The first test that matches wins, so the order of the tests is the priority. With a last sync an
// hour ago and reconnect attempt 2 running, the row reads "Reconnecting (2)" and not the time.
AccountRowModel::Status AccountRowModel::describe(const MonitoringState::Status& status,
                                                  std::optional<Date> lastSyncDate, bool waitingForModel, Date now,
                                                  const std::optional<QString>& startFailure, bool keyringLocked,
                                                  const std::optional<std::string>& archiveProblem) {
    if (waitingForModel) return {QString::fromUtf8(kWaitingForModelText), QStringLiteral("secondary"), true, false};
    // The account starts the moment the keyring opens; Reconnect asks for that.
    if (startFailure && keyringLocked) return {QString::fromUtf8(kKeyringLockedText), QStringLiteral("orange"), false, true};
    // Not monitored: the next attempt comes after a pause.
    if (startFailure) return {*startFailure, QStringLiteral("orange"), true, false};
    // A server that turns logins away for now (too many connections) says why in its own words.
    if (auto failure = status.reconnectFailure()) return {QString::fromStdString(*failure), QStringLiteral("orange"), true, false};
    if (auto attempt = status.reconnectAttempt())
        return {QStringLiteral("Reconnecting (%1)").arg(*attempt), QStringLiteral("orange"), true, false};
    if (status.authErrorMessage()) return {QStringLiteral("Sign-in expired"), QStringLiteral("red"), false, true};
    // Every message the model archives fails until there is one: no passing state.
    if (archiveProblem && status.isConnected())
        return {QString::fromUtf8(kNoArchiveFolderText), QStringLiteral("red"), false, false, true};
    // A message it could not finish stays in the inbox until the failure passes.
    if (auto failure = status.connectedFailure()) return {QString::fromStdString(*failure), QStringLiteral("orange"), false, false};
    // Tested before isConnected(), so the green "Connected" needs a live connection and no sync so
    // far.
    if (lastSyncDate) return {relativeDateText(*lastSyncDate, now), QStringLiteral("tertiary"), false, false};
    if (status.isConnected()) return {QStringLiteral("Connected"), QStringLiteral("green"), false, false};
    return {QStringLiteral("Disconnected"), QStringLiteral("secondary"), false, false};
}

QString AccountRowModel::providerName(EmailProvider provider) {
    switch (provider) {
        case EmailProvider::gmail: return QStringLiteral("Gmail");
        case EmailProvider::outlook: return QStringLiteral("Outlook");
        case EmailProvider::imap: return QStringLiteral("IMAP");
    }
    // Reached by a value outside the enumerators; without it the function could end with no
    // result.
    return QStringLiteral("IMAP");
}

AccountRowModel::AccountRowModel(EmailAccount account, MonitoringStateObject* state, std::function<Date()> now,
                                 QObject* parent)
    : QObject(parent), account_(std::move(account)), state_(state), now_(std::move(now)) {
    if (state_) connect(state_, &MonitoringStateObject::statusChanged, this, &AccountRowModel::refresh);
    refresh();
}

QString AccountRowModel::signInKind() const {
    return account_.authType == AuthType::oauth2 ? QStringLiteral("OAuth") : QStringLiteral("App Password");
}

void AccountRowModel::setSaveFailure(const QString& failure) {
    if (saveFailure_ == failure) return;
    saveFailure_ = failure;
    emit saveFailureChanged();
}

void AccountRowModel::setWaitingForModel(bool waiting) {
    if (waitingForModel_ == waiting) return;
    waitingForModel_ = waiting;
    refresh();
}

void AccountRowModel::setStartFailure(std::optional<QString> failure, bool keyringLocked) {
    // Both values count: the same failure text with another keyring state gives a different row.
    if (startFailure_ == failure && keyringLocked_ == keyringLocked) return;
    startFailure_ = std::move(failure);
    keyringLocked_ = keyringLocked;
    refresh();
}

void AccountRowModel::refresh() {
    // state_ is a QPointer and reads as null once the object is gone; the row then counts as
    // disconnected, with no archive problem.
    const std::optional<std::string> problem = state_ ? state_->archiveProblem() : std::nullopt;
    Status next = describe(state_ ? state_->status() : MonitoringState::Status::disconnected(), account_.lastSyncDate,
                           waitingForModel_, now_ ? now_() : Date::now(), startFailure_, keyringLocked_, problem);
    // The reason goes with the warning. If a status of higher priority hides the warning, the text
    // stays empty.
    QString nextProblem = next.warning && problem ? QString::fromStdString(*problem) : QString();
    QString nextNote = state_ && state_->archivedStayInInbox() ? QString::fromUtf8(kArchivedStayInInboxText) : QString();
    // A refresh for the clock alone stays silent while the relative text reads the same.
    if (next == status_ && nextProblem == archiveProblem_ && nextNote == archiveNote_) return;
    // All three are stored before the signal, so a slot reads values that belong together.
    status_ = std::move(next);
    archiveProblem_ = std::move(nextProblem);
    archiveNote_ = std::move(nextNote);
    emit statusChanged();
}

}  // namespace vt
