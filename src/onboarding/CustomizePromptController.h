#pragma once

#include "onboarding/OnboardingScreenController.h"

#include <QString>

namespace vt {

// The rules screen: an editor that starts from the built-in rules, a primary button that stores
// the text only when it differs from them ("Save") or keeps what is stored ("Looks Good"), and
// "Skip". A text the rules store refuses (over 4000 characters) is not dropped: the screen stays
// and shows why until the text fits or the user skips.
class CustomizePromptController : public OnboardingScreenController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString promptText READ promptText WRITE setPromptText NOTIFY promptTextChanged)
    Q_PROPERTY(bool isSaving READ isSaving NOTIFY isSavingChanged)
    // "Looks Good" for the built-in text, "Save" for any other.
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY promptTextChanged)
    // False while saving and while the text is only white space.
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
    // Why the last text could not be stored; empty when there is nothing to say.
    Q_PROPERTY(QString validationMessage READ validationMessage NOTIFY validationMessageChanged)

public:
    explicit CustomizePromptController(QObject* parent = nullptr);
    ~CustomizePromptController() override;

    QString promptText() const { return promptText_; }
    void setPromptText(const QString& text);
    bool isSaving() const { return isSaving_; }
    QString primaryLabel() const;
    bool canSubmit() const;
    QString validationMessage() const { return validationMessage_; }
    bool isDefaultText() const;

    // The primary button.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void skip();

signals:
    void promptTextChanged();
    void isSavingChanged();
    void canSubmitChanged();
    void validationMessageChanged();

private:
    void setSaving(bool saving);
    void setValidationMessage(const QString& message);
    void finishSave();

    QString promptText_;
    bool isSaving_ = false;
    QString validationMessage_;
};

}  // namespace vt
