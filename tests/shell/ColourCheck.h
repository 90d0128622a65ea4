#pragma once

#include <QColor>

#include <string>

class QImage;
class QQuickItem;

namespace vt::test {

// A button as a picture of its window shows it (item coordinates are the picture's pixels).
struct ButtonLook {
    QColor face;               // beside the title, near the leading end
    double titleContrast = 0;  // the title (or symbol) against the face at either end, the lesser:
                               // a fill that covers one end (a progress) counts
};
ButtonLook lookOf(const QImage& picture, const QQuickItem& button);

// How far a text field's frame stands out at its leading edge: the lesser of its contrast with
// the field's inside and with what lies just outside the field.
double frameContrast(const QImage& picture, const QQuickItem& field);

// Test failures, naming `state`, for what a person would trip over in a picture taken in the
// dark appearance or the light one:
//  - a button whose title stands out less than 3:1 from its face (disabled ones included), or,
//    when `neutralFace` (a standard button, or any disabled one: a prominent button is the
//    accent in both appearances), whose face is of the other appearance;
//  - a text field whose frame stands out less than 2:1.
void expectButtonTakesAppearance(const QImage& picture, const QQuickItem& button, bool dark, bool neutralFace,
                                 const std::string& state);
void expectFieldSeen(const QImage& picture, const QQuickItem& field, const std::string& state);

}  // namespace vt::test
