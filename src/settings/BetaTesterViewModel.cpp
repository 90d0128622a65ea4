/*
 * Runs the beta enrolment and the analytics switch without blocking the main thread. Each view
 * model puts its manager calls on a serial queue of its own, and each task posts its result back
 * to the main thread, where the members change and the signals are emitted. The tasks hold the
 * view model through a QPointer, tested only on the main thread, so a result that arrives after
 * its destruction is dropped. The queue is made when services arrive, which is why the methods
 * that use it return early without them.
 */
#include "settings/BetaTesterViewModel.h"

#include "app/AppServices.h"
#include "platform/MainThread.h"
#include "records/AnalyticsManager.h"
#include "records/BetaTesterError.h"
#include "records/BetaTesterManager.h"
#include "settings/SerialTaskQueue.h"

#include <QPointer>

namespace vt {

BetaTesterViewModel::BetaTesterViewModel(QObject* parent) : AppViewModel(parent) {}

BetaTesterViewModel::BetaTesterViewModel(AppServices& services, QObject* parent) : AppViewModel(services, parent) {
    // Called here and not in the base constructor, where the virtual attached() would not yet
    // reach this class's override.
    attach(services);
}

BetaTesterViewModel::~BetaTesterViewModel() = default;

void BetaTesterViewModel::attached() {
    // Must exist before loadState(), which enqueues on it at once.
    queue_ = std::make_unique<SerialTaskQueue>(services()->tasks(), "Beta programme");
    loadState();
}

QString BetaTesterViewModel::enrolledDisplayText() const {
    return enrolledName_ + QStringLiteral(" (") + enrolledEmail_ + QStringLiteral(")");
}

void BetaTesterViewModel::setShowEnrollmentSheet(bool show) {
    if (show == showEnrollmentSheet_) return;
    showEnrollmentSheet_ = show;
    emit changed();
}

void BetaTesterViewModel::loadState() {
    if (!services()) return;
    AppServices& services = *this->services();
    queue_->enqueue([&services, self = QPointer(this)](std::stop_token) {
        BetaTesterManager& manager = services.betaTesterManager();
        const bool enrolled = manager.isEnrolled();
        const auto info = manager.info();
        services.mainThread().post([self, enrolled, info] {
            if (!self) return;
            // Members are written only here on the main thread; the task itself carries plain
            // copies across.
            self->isEnrolled_ = enrolled;
            if (info) {
                self->enrolledName_ = QString::fromStdString(info->name);
                self->enrolledEmail_ = QString::fromStdString(info->email);
            }
            emit self->changed();
        });
    });
}

void BetaTesterViewModel::enroll(const QString& name, const QString& email) {
    if (!services()) return;
    // Set before the task is queued, so the view shows progress, and no message of an earlier
    // attempt, even while this one still waits behind other work.
    isLoading_ = true;
    errorMessage_.reset();
    emit changed();
    AppServices& services = *this->services();
    // The texts are converted on the calling thread, so the task owns its copies and does not
    // depend on the caller's strings.
    queue_->enqueue([&services, self = QPointer(this), name = name.toStdString(), email = email.toStdString()](
                        std::stop_token stop) {
        // Carries the outcome to the main thread: empty means enrolled, a text means refused.
        std::optional<std::string> failure;
        try {
            services.betaTesterManager().enroll(name, email, stop);
        } catch (const BetaTesterError& error) {
            // This error brings a text fit for display; other standard exceptions are replaced by
            // a general sentence below.
            failure = error.localizedDescription();
        } catch (const std::exception&) {
            failure = "An unexpected error occurred";
        }
        services.mainThread().post([self, failure, name, email] {
            if (!self) return;
            if (failure) {
                self->errorMessage_ = QString::fromStdString(*failure);
            } else {
                // Takes over the submitted values directly, without another read of the stored
                // record.
                self->isEnrolled_ = true;
                self->enrolledName_ = QString::fromStdString(name);
                self->enrolledEmail_ = QString::fromStdString(email);
                self->showEnrollmentSheet_ = false;
            }
            // Cleared on success and on failure alike, so the progress display ends either way.
            self->isLoading_ = false;
            emit self->changed();
        });
    });
}

void BetaTesterViewModel::unenroll() {
    if (!services()) return;
    AppServices& services = *this->services();
    queue_->enqueue([&services, self = QPointer(this)](std::stop_token) {
        services.betaTesterManager().unenroll();
        // Posted only after unenroll() has returned, so the enrolment stays visible until then.
        services.mainThread().post([self] {
            if (!self) return;
            self->isEnrolled_ = false;
            self->enrolledName_.clear();
            self->enrolledEmail_.clear();
            emit self->changed();
        });
    });
}

AnalyticsOptOutViewModel::AnalyticsOptOutViewModel(QObject* parent) : AppViewModel(parent) {}

AnalyticsOptOutViewModel::AnalyticsOptOutViewModel(AppServices& services, QObject* parent)
    : AppViewModel(services, parent) {
    attach(services);
}

AnalyticsOptOutViewModel::~AnalyticsOptOutViewModel() = default;

void AnalyticsOptOutViewModel::attached() {
    queue_ = std::make_unique<SerialTaskQueue>(services()->tasks(), "Analytics setting");
    loadState();
}

void AnalyticsOptOutViewModel::publish(bool enabled) {
    // No signal without a change. The member starts as true, so loading a stored true is silent,
    // while a stored false emits once.
    if (enabled == isEnabled_) return;
    isEnabled_ = enabled;
    emit isEnabledChanged();
}

void AnalyticsOptOutViewModel::loadState() {
    if (!services()) return;
    AppServices& services = *this->services();
    queue_->enqueue([&services, self = QPointer(this)](std::stop_token) {
        const bool enabled = services.analytics().isAnalyticsEnabled();
        services.mainThread().post([self, enabled] {
            if (self) self->publish(enabled);
        });
    });
}

void AnalyticsOptOutViewModel::setEnabled(bool enabled) {
    if (!services()) return;
    AppServices& services = *this->services();
    queue_->enqueue([&services, self = QPointer(this), enabled](std::stop_token) {
        // Stored first, published after. With quick changes to false and then true, the queue
        // stores them in that order and true is what remains.
        services.analytics().setAnalyticsEnabled(enabled);
        services.mainThread().post([self, enabled] {
            if (self) self->publish(enabled);
        });
    });
}

}  // namespace vt
