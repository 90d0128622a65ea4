#pragma once

#include "app/ui/AppHandle.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace vt {

class AppServices;

// The base of the settings tabs' view models: a QObject of the main thread that reaches the
// application through its `app` handle. QML sets `app` once, when it makes the view model
// (`PromptViewModel { app: root.app }`); C++ hands the services to the constructor. The view model
// starts its work (loads, observations) when it first has services: attached() runs once, then.
class AppViewModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(vt::AppHandle* app READ app WRITE setApp NOTIFY appChanged)

public:
    AppHandle* app() const { return app_; }
    // Only the first handle counts: a view model serves one application for its whole life.
    void setApp(AppHandle* app);

    // Null until the view model has services.
    AppServices* services() const { return services_; }

signals:
    void appChanged();

protected:
    explicit AppViewModel(QObject* parent = nullptr);
    AppViewModel(AppServices& services, QObject* parent);
    ~AppViewModel() override;

    // Runs once, on the main thread, when the view model first has services. A constructor that
    // takes the services calls attach() itself when its members are ready.
    virtual void attached() = 0;
    void attach(AppServices& services);

private:
    QPointer<AppHandle> app_;
    AppServices* services_ = nullptr;
    bool attached_ = false;
};

}  // namespace vt
