/*
 * Hands a view model its services, from the first application handle or from a constructor, and
 * lets the derived class's start-up hook run once.
 */
#include "settings/AppViewModel.h"

namespace vt {

AppViewModel::AppViewModel(QObject* parent) : QObject(parent) {}

AppViewModel::AppViewModel(AppServices& services, QObject* parent) : QObject(parent), services_(&services) {}

AppViewModel::~AppViewModel() = default;

void AppViewModel::setApp(AppHandle* app) {
    if (!app || app_) return;
    app_ = app;
    emit appChanged();
    attach(app->services());
}

void AppViewModel::attach(AppServices& services) {
    if (attached_) return;
    // Set before the hook, so a nested call returns at once.
    attached_ = true;
    services_ = &services;
    attached();
}

}  // namespace vt
