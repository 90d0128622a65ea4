#pragma once

#include <QRectF>
#include <QString>

#include <string>
#include <vector>

class QQuickItem;
class QQuickWindow;

namespace vt::test {

// From this size on a text is a title, held to wrap without an orphan.
inline constexpr double kTitleFromPixels = 20;
// What an elided text leaves before the next text on its line, so that its ellipsis ends it.
inline constexpr double kElidedGap = 6;

// One text of a window that a person would see cut, misplaced, drawn over another or, a title,
// broken with its last word alone.
struct LayoutFault {
    QString text;     // the text as it stands (shortened)
    QString item;     // its type, its object name and the nearest named item around it
    QRectF rect;      // what is drawn of it, in the window's coordinates
    QString problem;  // what is wrong, with the figures
};

// Walks the visible texts of the window as it is laid out now: Text, TextInput and TextEdit
// items (Controls' labels and fields among them) that are visible, not fully transparent and
// not empty. Reports
//   - a text wider or taller than its own box (padding taken off) that is not elided; a field
//     (TextInput) is only held to its height, since it scrolls its text;
//   - a button's label that is elided or cut;
//   - a title (a text of kTitleFromPixels or more) that wraps with one word alone on its last
//     line below a line of several;
//   - a headline (a title, or a bold text) that breaks a word across two lines, between two
//     letters or digits;
//   - an elided text that ends less than kElidedGap before the next text on its line;
//   - a text that leaves its window, a parent that clips (clip: true, a popup, a control, the
//     non-scrolling direction of a Flickable) or the content of a Flickable it scrolls in.
//     The part of a text that a Flickable has scrolled out of view is not cut: it can be
//     scrolled back;
//   - two texts whose visible parts overlap by more than a pixel each way. Texts of an open
//     popup are compared among themselves only: the popup covers what lies under it.
// Empty when the layout is sound.
std::vector<LayoutFault> checkLayout(QQuickWindow& window);

// A text of the window as a person sees it: a Text, TextInput or TextEdit item (Controls' labels,
// fields and placeholders among them) that is visible, not fully transparent and not empty.
struct ShownText {
    QQuickItem* item;
    const QQuickItem* layer;  // the open popup it belongs to; null for the window's own content
    qreal opacity;            // its own times its parents'
    QRectF drawn;             // what is drawn of it, in the window's coordinates
    QRectF visible;           // what of that shows through the parents that clip it and the window
    QString text = {};        // as LayoutFault names it (filled by shownTexts)
    QString name = {};
};
// The window's texts as it is laid out now, in the order they are drawn.
std::vector<ShownText> shownTexts(QQuickWindow& window);
// Where the glyphs of a text lie in its box (a label stretched across a row draws its words at
// one end of it), in the item's coordinates.
QRectF glyphArea(const QQuickItem& item);

// The faults one per line: the text, the item, where it is and what is wrong.
std::string describe(const std::vector<LayoutFault>& faults);

}  // namespace vt::test
