#pragma once

#include "decision/ModelVariant.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace vt {

// One row of the Model tab: a variant's fixed texts and what its cells show now. The tab keeps
// one row per variant for its whole life and changes it in place, so that the list's delegates,
// their buttons and a press on one of them outlive every progress report. Main thread only.
class ModelTabRow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the Model tab")
    Q_PROPERTY(QString variant READ variant CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString description READ description CONSTANT)
    Q_PROPERTY(QString source READ source CONSTANT)
    Q_PROPERTY(QString size READ size CONSTANT)
    Q_PROPERTY(QString memory READ memory CONSTANT)
    Q_PROPERTY(bool isActive READ isActive NOTIFY changed)
    // "notDownloaded", "downloading", "downloaded" or "failed".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    // "download", "cancel", "retry", "use" or "" (no button).
    Q_PROPERTY(QString action READ action NOTIFY changed)
    Q_PROPERTY(QString actionTitle READ actionTitle NOTIFY changed)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY changed)

public:
    // What changes in a row.
    struct State {
        bool isActive = false;
        QString status = QStringLiteral("notDownloaded");
        double progress = 0;
        QString percentText = QStringLiteral("0%");
        QString message;
        QString action;
        QString actionTitle;
        bool canDelete = false;

        bool operator==(const State&) const = default;
    };

    explicit ModelTabRow(ModelVariant variant, QObject* parent = nullptr);

    ModelVariant modelVariant() const { return variant_; }
    QString variant() const;
    QString name() const;
    QString description() const;
    QString source() const;
    QString size() const;
    QString memory() const;

    const State& state() const { return state_; }
    bool isActive() const { return state_.isActive; }
    QString status() const { return state_.status; }
    double progress() const { return state_.progress; }
    QString percentText() const { return state_.percentText; }
    QString message() const { return state_.message; }
    QString action() const { return state_.action; }
    QString actionTitle() const { return state_.actionTitle; }
    bool canDelete() const { return state_.canDelete; }

    // Announces the change only when something differs.
    void setState(State state);

signals:
    void changed();

private:
    ModelVariant variant_;
    State state_;
};

}  // namespace vt
