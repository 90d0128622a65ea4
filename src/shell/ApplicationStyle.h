#pragma once

class QApplication;
class QPalette;
class QQuickWindow;

namespace vt {

// One look on every machine: the Fusion style for widgets and Qt Quick Controls, the DejaVu
// fonts from Debian's packages, and a palette (light or dark, after Appearance) in step with
// Theme.qml's colours.

// Before the QApplication is made: the Qt Quick Controls style.
void applyApplicationStyleBeforeStart();
// After it is made: the widget style, the font, the palette of Appearance's current flag, and
// a palette change whenever that flag changes.
void applyApplicationStyle(QApplication& app);
// The palette of the windows and alerts, light or dark.
QPalette applicationPalette(bool dark);
// Gives a new window a palette of its own that follows the application's. Without one, a control
// made after the window opens (a row that arrives later, a tool tip) takes the style's built-in
// light palette instead of the appearance of the moment.
void followApplicationPalette(QQuickWindow& window);

}  // namespace vt
