#pragma once

#include "triage/MonitoringState.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace vt {

// One account's MonitoringState as QML sees it: follows the agent's object and announces every
// change of its status (and of its archive problem, and of whether archived messages stay in the
// inbox). Main thread only (made, read and changed there, as the state itself).
class MonitoringStateObject : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Accounts tab")
    // "connected", "disconnected", "reconnecting" or "authError".
    Q_PROPERTY(QString kind READ kind NOTIFY statusChanged)
    // The reconnect attempt (0 unless reconnecting).
    Q_PROPERTY(int attempt READ attempt NOTIFY statusChanged)

public:
    // Follows `state` (the agent's object), which it keeps alive.
    MonitoringStateObject(std::shared_ptr<MonitoringState> state, QObject* parent = nullptr);

    const MonitoringState::Status& status() const { return status_; }
    // MonitoringState::archiveProblem() as last announced.
    const std::optional<std::string>& archiveProblem() const { return archiveProblem_; }
    // MonitoringState::archivedStayInInbox() as last announced.
    bool archivedStayInInbox() const { return archivedStayInInbox_; }
    const std::shared_ptr<MonitoringState>& state() const { return state_; }
    QString kind() const;
    int attempt() const { return status_.reconnectAttempt().value_or(0); }

signals:
    void statusChanged();

private:
    std::shared_ptr<MonitoringState> state_;
    MonitoringState::Status status_;
    std::optional<std::string> archiveProblem_;
    bool archivedStayInInbox_ = false;
    MonitoringState::Token token_;
};

}  // namespace vt
