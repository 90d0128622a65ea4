#pragma once

#include "shell/QtTestApp.h"

#include <QColor>
#include <QRectF>

#include <string>
#include <utility>
#include <vector>

class QQuickItem;

namespace vt::test {

// A button as a picture of its window shows it (item coordinates are the picture's pixels).
struct ButtonLook {
    QColor face;               // beside the title, near the leading end
    double titleContrast = 0;  // the title (or symbol) against the face at either end, the lesser:
                               // a fill that covers one end (a progress) counts
};
ButtonLook lookOf(const QImage& picture, const QQuickItem& button);

// How far the frame of a text field or check box (its rectangle in the picture's pixels) stands
// out at its leading edge: the lesser of its contrast with the inside and with what lies just
// outside.
double frameContrast(const QImage& picture, const QRectF& rect);

// Test failures, naming `state`, for what a person would trip over in a picture taken in the
// dark appearance or the light one:
//  - a button whose title stands out less than 3:1 from its face (disabled ones included), or,
//    when `neutralFace` (a standard button, or any disabled one: a prominent button is the
//    accent in both appearances), whose face is of the other appearance;
//  - a text field (or another framed control) whose frame stands out less than 2:1.
void expectButtonTakesAppearance(const QImage& picture, const QQuickItem& button, bool dark, bool neutralFace,
                                 const std::string& state);
void expectFieldSeen(const QImage& picture, const QQuickItem& field, const std::string& state);
void expectFrameSeen(const QImage& picture, const QRectF& rect, const std::string& what);

// The controls of a window to check in both its pictures: buttons (and whether their face is
// neutral, as above) and text fields.
struct ControlsToCheck {
    std::vector<std::pair<const QQuickItem*, bool>> buttons = {};
    std::vector<const QQuickItem*> fields = {};
};
void expectControlsTakeAppearance(const LightAndDark& pictures, const ControlsToCheck& controls, const std::string& state);

}  // namespace vt::test
