/*
 * Keeps its own copy of a monitoring state for QML: the constructor takes the first values, then
 * an observer refreshes them and emits a single signal.
 */
#include "settings/MonitoringStateObject.h"

namespace vt {

MonitoringStateObject::MonitoringStateObject(std::shared_ptr<MonitoringState> state, QObject* parent)
    : QObject(parent),
      state_(std::move(state)),
      status_(state_->status()),
      archiveProblem_(state_->archiveProblem()),
      archivedStayInInbox_(state_->archivedStayInInbox()) {
    token_ = state_->observe([this](const MonitoringState::Status& status) {
        status_ = status;
        // The callback hands over the status alone, so the other two values are read from the
        // state again. They are stored before the signal, so a handler reads a matching set.
        archiveProblem_ = state_->archiveProblem();
        archivedStayInInbox_ = state_->archivedStayInInbox();
        emit statusChanged();
    });
}

QString MonitoringStateObject::kind() const {
    struct Name {
        QString operator()(const MonitoringState::Status::Connected&) const { return QStringLiteral("connected"); }
        QString operator()(const MonitoringState::Status::Disconnected&) const { return QStringLiteral("disconnected"); }
        QString operator()(const MonitoringState::Status::Reconnecting&) const { return QStringLiteral("reconnecting"); }
        QString operator()(const MonitoringState::Status::AuthError&) const { return QStringLiteral("authError"); }
    };
    return std::visit(Name{}, status_.value());
}

}  // namespace vt
