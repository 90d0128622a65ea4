#pragma once

#include <QIcon>

namespace vt {

// The icon every window of the application carries (title bars, task bars, window switchers): the
// installed icon theme's, named by the desktop id as the launcher names it, else the one built
// into the program. Drawn at the usual sizes up to 256 pixels, the sizes an X11 window hands its
// desktop; on Wayland the compositor takes the icon from the desktop entry instead.
QIcon applicationIcon();

}  // namespace vt
