/*
 * Stores a reference to the services, which must outlive the handle.
 */
#include "app/ui/AppHandle.h"

namespace vt {

AppHandle::AppHandle(AppServices& services, QObject* parent) : QObject(parent), services_(services) {}

}  // namespace vt
