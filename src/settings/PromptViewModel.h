#pragma once

#include "platform/Scheduler.h"
#include "settings/AppViewModel.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>

namespace vt {

class Defaults;
class PromptStorageManager;

// The Filtering tab's archiving rules while the user edits them. Every change of `preferences`
// (a repeat of the same text aside) schedules a save 0.8 s later on the application's scheduler;
// a newer change replaces the pending save, so only the text present 0.8 s after the last edit
// is stored, under "vellumtide.userPreferences" through PromptStorageManager. A text the
// validation refuses is not stored and `errorMessage` says why. When the view model goes away
// (tab switched, window closed) a pending save runs at once instead of being lost.
//
// The length is counted here in user-perceived characters (an emoji with a skin tone, a letter
// with a combining accent: one each), and so are the tab's two thresholds: more than 2000 is
// long, more than 4000 over the limit. Main thread only.
class PromptViewModel : public AppViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString preferences READ preferences WRITE setPreferences NOTIFY preferencesChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
    Q_PROPERTY(bool showResetConfirmation READ showResetConfirmation WRITE setShowResetConfirmation NOTIFY
                   showResetConfirmationChanged)
    Q_PROPERTY(int characterCount READ characterCount NOTIFY preferencesChanged)
    // "1234 / 4000"
    Q_PROPERTY(QString counterText READ counterText NOTIFY preferencesChanged)
    // 2001 to 4000 characters: the counter turns orange and the slow-processing warning shows.
    Q_PROPERTY(bool isLong READ isLong NOTIFY preferencesChanged)
    // More than 4000: the counter and the editor's border turn red.
    Q_PROPERTY(bool isOverLimit READ isOverLimit NOTIFY preferencesChanged)

public:
    static constexpr double kSaveDelaySeconds = 0.8;
    static constexpr int kLongThreshold = 2000;
    static constexpr int kLimit = 4000;
    static constexpr const char* kExceedsMaximumLength = "Exceeds maximum length";

    explicit PromptViewModel(QObject* parent = nullptr);
    // Loads at once. `defaults` null: the shared suite.
    explicit PromptViewModel(AppServices& services, Defaults* defaults = nullptr, QObject* parent = nullptr);
    ~PromptViewModel() override;

    QString preferences() const { return preferences_; }
    void setPreferences(const QString& text);
    QString errorMessage() const { return errorMessage_.value_or(QString()); }
    const std::optional<QString>& errorMessageValue() const { return errorMessage_; }
    bool hasError() const { return errorMessage_.has_value(); }
    void setErrorMessage(std::optional<QString> message);
    bool showResetConfirmation() const { return showResetConfirmation_; }
    void setShowResetConfirmation(bool show);
    int characterCount() const { return characterCount_; }
    QString counterText() const;
    bool isLong() const { return characterCount_ > kLongThreshold && characterCount_ <= kLimit; }
    bool isOverLimit() const { return characterCount_ > kLimit; }
    // Whether a save is waiting for its pause to end.
    bool hasPendingSave() const { return static_cast<bool>(pendingSave_); }

    // Removes the stored rules and puts the built-in default text back into the editor (which
    // schedules its save like any edit); clears the message and closes the confirmation.
    Q_INVOKABLE void resetToDefaults();

signals:
    void preferencesChanged();
    void errorMessageChanged();
    void showResetConfirmationChanged();

protected:
    void attached() override;

private:
    void scheduleSave(const QString& text);
    void save(const std::string& text);

    Defaults* defaults_ = nullptr;
    std::unique_ptr<PromptStorageManager> storage_;
    QString preferences_;
    int characterCount_ = 0;
    bool showResetConfirmation_ = false;
    std::optional<QString> errorMessage_;
    Scheduler::Handle pendingSave_;
    std::string pendingText_;
};

}  // namespace vt
