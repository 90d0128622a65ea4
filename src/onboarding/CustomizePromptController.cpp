/*
 * Keeps the text of the rules editor and decides what the primary button does with it. Text equal
 * to the built-in rules moves the wizard on without a write; other text is validated, stored by a
 * background task, and followed by the step change. A refused text keeps the screen in place with
 * a message that is recomputed on later edits. The task works on its own copy of the text and
 * comes back to the controller through a post to the main thread.
 */
#include "onboarding/CustomizePromptController.h"

#include "app/AppServices.h"
#include "onboarding/TextConversion.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/TaskRunner.h"
#include "records/PromptStorageManager.h"
#include "records/ValidationError.h"

#include <QPointer>

namespace vt {

CustomizePromptController::CustomizePromptController(QObject* parent)
    : OnboardingScreenController(OnboardingStep::customizePrompt, parent),
      promptText_(toQString(PromptStorageManager::defaultPreferences)) {}

CustomizePromptController::~CustomizePromptController() = default;

void CustomizePromptController::setPromptText(const QString& text) {
    if (text == promptText_) return;
    // Taken before the change, so that canSubmitChanged goes out only when the answer flips: going
    // from blank to "a" emits it, going from "a" to "ab" does not.
    const bool couldSubmit = canSubmit();
    promptText_ = text;
    emit promptTextChanged();
    if (couldSubmit != canSubmit()) emit canSubmitChanged();
    // A shown refusal follows the text until it fits.
    if (!validationMessage_.isEmpty()) {
        const auto check = PromptStorageManager::validate(toStdString(promptText_));
        setValidationMessage(check.isValid ? QString() : toQString(check.message.value_or("")));
    }
}

bool CustomizePromptController::isDefaultText() const {
    return toStdString(promptText_) == PromptStorageManager::defaultPreferences;
}

QString CustomizePromptController::primaryLabel() const {
    return isDefaultText() ? QStringLiteral("Looks Good") : QStringLiteral("Save");
}

bool CustomizePromptController::canSubmit() const { return !isSaving_ && !promptText_.trimmed().isEmpty(); }

void CustomizePromptController::setSaving(bool saving) {
    if (isSaving_ == saving) return;
    const bool couldSubmit = canSubmit();
    isSaving_ = saving;
    emit isSavingChanged();
    if (couldSubmit != canSubmit()) emit canSubmitChanged();
}

void CustomizePromptController::setValidationMessage(const QString& message) {
    if (validationMessage_ == message) return;
    validationMessage_ = message;
    emit validationMessageChanged();
}

void CustomizePromptController::submit() {
    if (!canSubmit()) return;
    if (isDefaultText()) {
        advanceFromHere();
        return;
    }
    const std::string text = toStdString(promptText_);
    const auto check = PromptStorageManager::validate(text);
    if (!check.isValid) {
        logLine("Vellumtide", "Failed to save prompt during onboarding: %@", describe(ValidationError(*check.message)));
        setValidationMessage(toQString(check.message.value_or("")));
        return;
    }
    // Makes canSubmit() false, so a second press returns at the top of submit() until finishSave()
    // has run.
    setSaving(true);
    MainThread& main = services().mainThread();
    // The screen may be destroyed while the task runs. The pointer is then null and the posted
    // call does nothing, but the write still goes ahead.
    QPointer<CustomizePromptController> self(this);
    // The store writes its file: off the main thread.
    services().tasks().start("save rules", [text, self, &main](std::stop_token) {
        try {
            PromptStorageManager().savePreferences(text);
        } catch (const std::exception& e) {
            // A failed write is logged and not shown. finishSave() is posted on this path too, so
            // the wizard moves on and does not stay in the saving state.
            logLine("Vellumtide", "Failed to save prompt during onboarding: %@", describe(e));
        }
        main.post([self] {
            if (self) self->finishSave();
        });
    });
}

void CustomizePromptController::finishSave() {
    setSaving(false);
    advanceFromHere();
}

void CustomizePromptController::skip() { advanceFromHere(); }

}  // namespace vt
