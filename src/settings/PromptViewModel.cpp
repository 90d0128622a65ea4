/*
 * Holds the preferences text being edited and saves it after a pause in typing. attached() loads
 * the stored text; from then on setPreferences() updates text and count and calls scheduleSave(),
 * which restarts a single timer, and save() validates and stores the text that was waiting.
 * Failures to save or reset meet in errorMessage_, so the order of steps around it matters.
 */
#include "settings/PromptViewModel.h"

#include "app/AppServices.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "records/PromptStorageManager.h"

namespace vt {

PromptViewModel::PromptViewModel(QObject* parent) : AppViewModel(parent) {}

PromptViewModel::PromptViewModel(AppServices& services, Defaults* defaults, QObject* parent)
    : AppViewModel(services, parent), defaults_(defaults) {
    attach(services);
}

PromptViewModel::~PromptViewModel() {
    // The edit the user made just before leaving is saved now rather than lost with the pause.
    if (pendingSave_) {
        pendingSave_.cancel();
        save(pendingText_);
    }
}

void PromptViewModel::attached() {
    storage_ = std::make_unique<PromptStorageManager>(defaults_);
    // The loaded text is the first value: it is shown, never saved again.
    preferences_ = QString::fromStdString(storage_->loadPreferences());
    characterCount_ = static_cast<int>(text::characterCount(preferences_.toStdString()));
    emit preferencesChanged();
}

void PromptViewModel::setPreferences(const QString& text) {
    if (text == preferences_) return;
    preferences_ = text;
    characterCount_ = static_cast<int>(text::characterCount(preferences_.toStdString()));
    emit preferencesChanged();
    // Before attached() has made the storage, a new text is shown but not scheduled for saving.
    if (storage_) scheduleSave(preferences_);
}

QString PromptViewModel::counterText() const { return QStringLiteral("%1 / %2").arg(characterCount_).arg(kLimit); }

void PromptViewModel::setErrorMessage(std::optional<QString> message) {
    if (message == errorMessage_) return;
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void PromptViewModel::setShowResetConfirmation(bool show) {
    if (show == showResetConfirmation_) return;
    showResetConfirmation_ = show;
    emit showResetConfirmationChanged();
}

void PromptViewModel::scheduleSave(const QString& text) {
    pendingSave_.cancel();
    // While the text stays over the limit its message stays up: clearing it at every keystroke
    // would only make it blink back 0.8 s later.
    const bool stillOverLimit = isOverLimit() && errorMessage_ == QString::fromUtf8(kExceedsMaximumLength);
    if (!stillOverLimit) setErrorMessage(std::nullopt);
    pendingText_ = text.toStdString();
    pendingSave_ = services()->scheduler().after(kSaveDelaySeconds, [this] {
        // Given up before saving, because the destructor takes a held token for an edit that still
        // has to be saved.
        pendingSave_.release();
        save(pendingText_);
    });
}

void PromptViewModel::save(const std::string& text) {
    const auto check = PromptStorageManager::validate(text);
    if (!check.isValid) {
        // The over-limit case uses the very text that scheduleSave() compares against to keep the
        // message up; other failures use the validator's words.
        setErrorMessage(text::characterCount(text) > PromptStorageManager::kMaxCharacters
                            ? QString::fromUtf8(kExceedsMaximumLength)
                            : QString::fromStdString(check.message.value_or("")));
        return;
    }
    try {
        storage_->savePreferences(text);
    } catch (const Error& error) {
        setErrorMessage(QString::fromStdString(error.localizedDescription()));
    }
}

void PromptViewModel::resetToDefaults() {
    if (!storage_) return;
    std::optional<QString> failure;
    try {
        storage_->defaults().remove(storage_->key());
        logLine("Vellumtide", "Reset preferences to defaults");
    } catch (const Error& error) {
        failure = QString::fromStdString(error.localizedDescription());
    }
    // A text that differs from the current one schedules a save, and that may clear the error
    // message. The failure is therefore set afterwards, or it would be lost; with no failure, this
    // clears an older message.
    setPreferences(QString::fromStdString(PromptStorageManager::defaultPreferences));
    setErrorMessage(failure);
    setShowResetConfirmation(false);
}

}  // namespace vt
