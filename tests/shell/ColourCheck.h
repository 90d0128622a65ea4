#pragma once

#include "shell/QtTestApp.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class QQuickItem;
class QQuickWindow;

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
// How far the strokes of a control's content (a field's text or placeholder, a button's title and
// symbol) lie from its leading and trailing edges, in the picture's pixels, along the band of its
// middle; -1 each when it shows nothing there.
struct Insets {
    int leading = -1;
    int trailing = -1;
};
Insets contentInsets(const QImage& picture, const QQuickItem& control);
void expectFrameSeen(const QImage& picture, const QRectF& rect, const std::string& what);

// The controls of a window to check in both its pictures: buttons (and whether their face is
// neutral, as above) and text fields.
struct ControlsToCheck {
    std::vector<std::pair<const QQuickItem*, bool>> buttons = {};
    std::vector<const QQuickItem*> fields = {};
};
void expectControlsTakeAppearance(const LightAndDark& pictures, const ControlsToCheck& controls, const std::string& state);

// What a small text needs to be read, by WCAG 2's measure: 4.5:1 against what it is drawn on,
// 3:1 for a text that is disabled (so that it looks it). Texts of 14 pixels and more are not
// held to it.
inline constexpr double kSmallTextContrast = 4.5;
inline constexpr double kDisabledTextContrast = 3.0;
inline constexpr double kSmallTextBelowPixels = 14.0;

// One small text of a picture that stands out less than it must.
struct FaintText {
    QString text;        // the text as it stands (shortened)
    QString item;        // its type, its object name and the nearest named item around it
    qreal pixelSize;     // its font's
    QColor colour;       // as drawn: its colour, by its opacity and its parents', over the background,
                         // or what the cores of its strokes show in the picture when that is fainter
    QColor background;   // what most of its box shows in the picture
    double contrast;     // of the two
    double required;     // kSmallTextContrast, or kDisabledTextContrast for a disabled text
};

// Every text under kSmallTextBelowPixels that `picture` (the window rendered as it is laid out
// now) shows, measured against the colour that most of its box shows there: its colour, and
// the strongest tenth of the pixels its glyphs change (at these sizes antialiasing draws thin
// strokes lighter than their colour; a colour that reads as declared may not as drawn). Texts behind a
// dimming popup that is open, and texts of the window under an open popup, are left out: they
// are not there to be read. Empty when every small text reads.
std::vector<FaintText> faintTexts(QQuickWindow& window, const QImage& picture);
std::string describe(const std::vector<FaintText>& texts);
// A test failure naming `state` and every faint text; screenshot() (QtTestApp.h) runs it on
// every picture it takes.
void expectTextsLegible(QQuickWindow& window, const QImage& picture, const QString& state);

}  // namespace vt::test
