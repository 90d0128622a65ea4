#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace vt {

// Whether the windows are drawn dark: one flag for the whole process, set by the application
// from the desktop's colour scheme (tests set it themselves). Theme.dark follows it in every
// engine. Main thread only.
class Appearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
public:
    static Appearance& instance();
    // The engine's view of the one instance (the engine does not own it).
    static Appearance* create(QQmlEngine*, QJSEngine*);

    bool dark() const { return dark_; }
    void setDark(bool dark);

signals:
    void darkChanged();

private:
    Appearance() = default;
    bool dark_ = false;
};

}  // namespace vt
