#pragma once

#include "settings/AppViewModel.h"

#include <QString>

#include <memory>
#include <optional>

namespace vt {

class SerialTaskQueue;

// The beta tester programme as the General tab and its enrolment sheet see it, over the
// application's BetaTesterManager: enrolment and leaving run off the main thread, one after
// another in the order asked, and publish here when done. Main thread only.
class BetaTesterViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isEnrolled READ isEnrolled NOTIFY changed)
    Q_PROPERTY(QString enrolledName READ enrolledName NOTIFY changed)
    Q_PROPERTY(QString enrolledEmail READ enrolledEmail NOTIFY changed)
    // The name, " (", the address, ")".
    Q_PROPERTY(QString enrolledDisplayText READ enrolledDisplayText NOTIFY changed)
    Q_PROPERTY(bool showEnrollmentSheet READ showEnrollmentSheet WRITE setShowEnrollmentSheet NOTIFY changed)
    // An enrolment is running.
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)

public:
    explicit BetaTesterViewModel(QObject* parent = nullptr);
    // Loads the stored enrolment at once.
    explicit BetaTesterViewModel(AppServices& services, QObject* parent = nullptr);
    ~BetaTesterViewModel() override;

    bool isEnrolled() const { return isEnrolled_; }
    QString enrolledName() const { return enrolledName_; }
    QString enrolledEmail() const { return enrolledEmail_; }
    QString enrolledDisplayText() const;
    bool showEnrollmentSheet() const { return showEnrollmentSheet_; }
    void setShowEnrollmentSheet(bool show);
    bool isLoading() const { return isLoading_; }
    QString errorMessage() const { return errorMessage_.value_or(QString()); }
    bool hasError() const { return errorMessage_.has_value(); }

    // Publishes the stored enrolment (the name and address only when a record is stored).
    Q_INVOKABLE void loadState();
    // Enrols with the texts exactly as typed; a refusal becomes `errorMessage` and the sheet
    // stays open, a success closes it.
    Q_INVOKABLE void enroll(const QString& name, const QString& email);
    Q_INVOKABLE void unenroll();

signals:
    void changed();

protected:
    void attached() override;

private:
    std::unique_ptr<SerialTaskQueue> queue_;
    bool isEnrolled_ = false;
    QString enrolledName_;
    QString enrolledEmail_;
    bool showEnrollmentSheet_ = false;
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
};

// The "Share anonymized product analytics" switch over the application's AnalyticsManager. The
// value shown changes only once the manager has stored it; changes are stored in the order
// made, so the switch always ends showing what is stored. Main thread only.
class AnalyticsOptOutViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)

public:
    explicit AnalyticsOptOutViewModel(QObject* parent = nullptr);
    // Loads the stored setting at once.
    explicit AnalyticsOptOutViewModel(AppServices& services, QObject* parent = nullptr);
    ~AnalyticsOptOutViewModel() override;

    bool isEnabled() const { return isEnabled_; }
    Q_INVOKABLE void loadState();
    Q_INVOKABLE void setEnabled(bool enabled);

signals:
    void isEnabledChanged();

protected:
    void attached() override;

private:
    void publish(bool enabled);

    std::unique_ptr<SerialTaskQueue> queue_;
    bool isEnabled_ = true;
};

}  // namespace vt
