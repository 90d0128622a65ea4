#pragma once

class QQmlEngine;

namespace vt {

// Prepares an engine for the application's QML modules (Vellumtide.Ui, .Settings, .Onboarding,
// .App), which are linked in statically: adds their resource import path and the image provider
// behind `Symbol`. Every engine the application or a test makes goes through this.
void prepareQmlEngine(QQmlEngine& engine);

}  // namespace vt
