#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace vt {

class AppServices;

// The application's services as QML sees them: every window's root item takes
// `required property AppHandle app` and hands it to the view models it makes
// (`PromptViewModel { app: root.app }`); C++ reads services() from it. Made by the application
// (or a test) on the main thread; it outlives every window.
class AppHandle : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
public:
    explicit AppHandle(AppServices& services, QObject* parent = nullptr);
    AppServices& services() const { return services_; }

private:
    AppServices& services_;
};

}  // namespace vt
