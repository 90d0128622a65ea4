/*
 * Judges the texts of a live Qt Quick window by walking its item tree, and puts each fault found
 * into words with its figures. collect gathers the shown items, placedTexts maps them to window
 * coordinates and runs the checks that need a single text, and checkLayout then compares the texts
 * in pairs. The drawn and visible rectangles filled in by placedTexts carry the result from one
 * step to the next, so the pair checks must come after it. Items are read through property names
 * and class names, without Qt's private headers. The item pointers are borrowed from the window
 * and hold while its items live.
 */
#include "shell/LayoutCheck.h"

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextLayout>

#include <optional>

namespace vt::test {

namespace {

// Text metrics are fractional and layouts round: half a pixel is no fault.
constexpr qreal kSlack = 0.5;

// Decides which checks apply: a field may hold more text than its width, and the title, headline
// and elision checks look at plain text items alone.
enum class Kind { text, field, editor };

// inherits() compares class names up the whole inheritance chain, so a type derived from one of
// these three, such as a Controls label or text field, gets the same kind as its base.
std::optional<Kind> kindOf(const QQuickItem* item) {
    if (item->inherits("QQuickText")) return Kind::text;
    if (item->inherits("QQuickTextInput")) return Kind::field;
    if (item->inherits("QQuickTextEdit")) return Kind::editor;
    return std::nullopt;
}

// A property the item does not have reads as 0, so a missing padding or margin takes no room.
qreal real(const QQuickItem* item, const char* name) { return item->property(name).toReal(); }

// A field is read through displayText, which is what it draws: a password field gives its mask
// characters and not the password.
QString shownText(const QQuickItem* item, Kind kind) {
    return item->property(kind == Kind::field ? "displayText" : "text").toString();
}

// Turns a runtime class name into the one written in QML: "Label_QMLTYPE_3" loses the suffix the
// QML engine adds and becomes "Label", and "QQuickText" loses its prefix of six letters and
// becomes "Text".
QString typeName(const QObject* object) {
    QString name = QString::fromLatin1(object->metaObject()->className());
    name.remove(QRegularExpression(QStringLiteral("_QMLTYPE_\\d+$|_QML_\\d+$")));
    if (name.startsWith(QLatin1String("QQuick"))) name.remove(0, 6);
    return name;
}

// Gives for instance Label "reason" in Frame "card". Parents without an object name are passed
// over and the climb stops at the nearest one that has it; with none, the item stands alone.
QString describeItem(const QQuickItem* item) {
    QString out = typeName(item);
    if (!item->objectName().isEmpty()) out += QStringLiteral(" \"%1\"").arg(item->objectName());
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (up->objectName().isEmpty()) continue;
        out += QStringLiteral(" in %1 \"%2\"").arg(typeName(up), up->objectName());
        break;
    }
    return out;
}

// Keeps a report to one line per fault. A text of 61 characters or more becomes its first 59 and
// an ellipsis, 60 in all; one of exactly 60 stays whole.
QString shortened(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.size() > 60 ? text.left(59) + QChar(0x2026) : text;
}

QString figure(qreal value) { return QString::number(value, 'f', 1); }

QString rectText(const QRectF& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(figure(r.x()), figure(r.y()), figure(r.width()), figure(r.height()));
}

// Adds the kind that the checks need to the public ShownText; shownTexts drops it again when it
// copies the base part out.
struct Text : ShownText {
    Kind kind;
};

// Goes depth first, an item before its children, carrying down the product of the opacities and
// the nearest popup. A hidden or transparent item ends its branch, since its children cannot show
// either.
void collect(QQuickItem* item, qreal opacity, const QQuickItem* layer, std::vector<Text>& out) {
    if (!item->isVisible()) return;
    // Opacities multiply down the tree: a text at 0.5 in a parent at 0.5 shows at 0.25.
    opacity *= item->opacity();
    if (opacity <= 0.01) return;
    // Set before the item's own text and children are looked at, so that everything below the
    // popup carries it as its layer; a popup nested in another replaces the outer one.
    if (item->inherits("QQuickPopupItem")) layer = item;
    if (const auto kind = kindOf(item)) {
        const QColor colour = item->property("color").value<QColor>();
        // A blank or fully transparent text is left out by itself, but its children are still
        // visited. The two empty rectangles are filled in later by placedTexts.
        if (!shownText(item, *kind).trimmed().isEmpty() && colour.alpha() > 0)
            out.push_back({{item, layer, opacity, {}, {}}, *kind});
    }
    for (QQuickItem* child : item->childItems()) collect(child, opacity, layer, out);
}

const QQuickItem* enclosingButton(const QQuickItem* item) {
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem())
        if (up->inherits("QQuickAbstractButton")) return up;
    return nullptr;
}

// A text against its own box.
std::optional<QString> boxProblem(const QQuickItem* item, Kind kind) {
    // The room left for the glyphs; the content sizes below do not include the padding, so it has
    // to come off the box first.
    const qreal width = item->width() - real(item, "leftPadding") - real(item, "rightPadding");
    const qreal height = item->height() - real(item, "topPadding") - real(item, "bottomPadding");
    const qreal contentWidth = real(item, "contentWidth");
    const qreal contentHeight = real(item, "contentHeight");
    // An elided text needs no exception here: its content width is that of the shortened text,
    // which fits.
    if (kind != Kind::field && contentWidth > width + kSlack)
        return QStringLiteral("is wider than its box and not elided: content %1 wide in %2")
            .arg(figure(contentWidth), figure(width));
    if (contentHeight > height + kSlack)
        return QStringLiteral("is taller than its box: content %1 high in %2").arg(figure(contentHeight), figure(height));
    // Elision is accepted elsewhere, but a button's label must be readable in full, so a truncated
    // text is looked up for a button around it. This comes last because a text that overflows its
    // box has already been reported above.
    if (kind == Kind::text && item->property("truncated").toBool())
        if (const QQuickItem* button = enclosingButton(item))
            return QStringLiteral("is elided in its button %1 (%2 wide): a button's label shows in full")
                .arg(describeItem(button), figure(button->width()));
    return std::nullopt;
}

// One line of a wrapped text: the paragraph it belongs to and where in it the line starts.
struct Line {
    // The whole paragraph is kept, not just the line's part, so that brokenWordProblem can look at
    // the character before the line's start.
    QString paragraph;
    int start = 0;
    int length = 0;
    // Trimmed because a wrapped line keeps the space it broke at; otherwise "Welcome " would pass
    // for a line of several words.
    QString text() const { return paragraph.mid(start, length).trimmed(); }
};

// The lines a wrapped text is drawn in, laid out as the item lays it out (its font, its width
// less its padding, its wrap mode; a line break starts a line). Empty when that does not give the
// item's own count of lines, so that no guess is reported.
std::vector<Line> linesOf(const QQuickItem* item) {
    const QString text = item->property("text").toString();
    const QFont font = item->property("font").value<QFont>();
    const qreal width = item->width() - real(item, "leftPadding") - real(item, "rightPadding");
    QTextOption option;
    // The item's wrap modes have the same numbers as QTextOption's, which is what makes the cast
    // valid.
    option.setWrapMode(static_cast<QTextOption::WrapMode>(item->property("wrapMode").toInt()));
    std::vector<Line> lines;
    // Each paragraph gets a layout of its own, so line starts count from the start of the
    // paragraph and its first line starts at 0.
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides how many characters the line takes, so it must be set before the
            // length is read and before the next line is created.
            line.setLineWidth(width);
            lines.push_back({paragraph, line.textStart(), line.textLength()});
        }
        layout.endLayout();
    }
    if (static_cast<int>(lines.size()) != item->property("lineCount").toInt()) return {};
    return lines;
}

// A font sized in points has a pixel size of -1; it is converted at 96 dots per inch, so 15 points
// count as 20 pixels.
qreal pixelsOf(const QFont& font) { return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0; }

// A title that wraps with its last word alone below a line of several ("Welcome to" over
// "Vellumtide"): it reads as two halves of unequal weight.
std::optional<QString> orphanProblem(const QQuickItem* item, Kind kind) {
    if (kind != Kind::text || item->property("lineCount").toInt() < 2) return std::nullopt;
    const qreal pixels = pixelsOf(item->property("font").value<QFont>());
    // The source of a rich text holds markup, so laying it out as plain text would not give its
    // lines.
    if (pixels < kTitleFromPixels || item->property("textFormat").toInt() == Qt::RichText) return std::nullopt;
    const std::vector<Line> lines = linesOf(item);
    if (lines.size() < 2) return std::nullopt;
    const QString last = lines.back().text();
    const QString before = lines[lines.size() - 2].text();
    // With both lines trimmed, a space inside means several words. "Welcome to" over "Vellumtide"
    // is a fault; "Welcome" over "Vellumtide" is not, as neither line outweighs the other, and
    // neither is a last line of two words.
    if (last.contains(QLatin1Char(' ')) || !before.contains(QLatin1Char(' '))) return std::nullopt;
    return QStringLiteral("is a title of %1 px that leaves \"%2\" alone on its last line, below \"%3\"")
        .arg(figure(pixels), last, before);
}

// A headline (a title, or a bold text) that breaks a word across two lines ("corresponden" over
// "ce.mail"): a line that ends in the middle of a word, between two letters or digits.
std::optional<QString> brokenWordProblem(const QQuickItem* item, Kind kind) {
    if (kind != Kind::text || item->property("lineCount").toInt() < 2) return std::nullopt;
    const QFont font = item->property("font").value<QFont>();
    // Either size or weight makes a headline: a bold text of 13 pixels is held to this, a regular
    // one of 13 is not.
    if ((pixelsOf(font) < kTitleFromPixels && font.weight() < QFont::DemiBold) ||
        item->property("textFormat").toInt() == Qt::RichText)
        return std::nullopt;
    const std::vector<Line> lines = linesOf(item);
    // Starts at the second line, as each line is judged with the one above it. When linesOf gives
    // up and returns nothing, the loop does not run and no fault is given.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const Line& line = lines[i];
        // Also what keeps the index start - 1 below from going under 0.
        if (line.start == 0) continue;  // a paragraph of its own
        // "corresponden" over "ce" has a letter on both sides of the break and is a fault. A break
        // after a space, an @ or a zero-width space has a character there that is neither letter
        // nor digit, and passes.
        if (line.paragraph.at(line.start - 1).isLetterOrNumber() && line.paragraph.at(line.start).isLetterOrNumber())
            return QStringLiteral("is a headline that breaks a word: \"%1\" over \"%2\"")
                .arg(lines[i - 1].text(), line.text());
    }
    return std::nullopt;
}

// For a rotated or scaled item this is the upright rectangle around it in the scene.
QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// Works on one direction at a time, since a Flickable may bound one and scroll the other. With a
// box from 0 to 100, a span from -0.4 to 100.5 is within and one from -0.6 is not.
bool within(qreal low, qreal high, qreal boxLow, qreal boxHigh) {
    return low >= boxLow - kSlack && high <= boxHigh + kSlack;
}
bool within(const QRectF& r, const QRectF& box) {
    return within(r.left(), r.right(), box.left(), box.right()) && within(r.top(), r.bottom(), box.top(), box.bottom());
}

// One direction of a Flickable: whether it scrolls, and the span its content can show.
struct Axis {
    bool scrolls;
    qreal contentLow, contentHigh;  // in the content item's coordinates
};

Axis axisOf(const QQuickItem* flickable, bool horizontal) {
    const qreal size = horizontal ? flickable->width() : flickable->height();
    qreal content = real(flickable, horizontal ? "contentWidth" : "contentHeight");
    // A Flickable whose content size was never set reports -1; its content is then as large as its
    // view.
    if (content < 0) content = size;
    // The origin can move away from 0, as in a list view whose content grows before its first
    // item, so the span starts there and not at 0.
    const qreal origin = real(flickable, horizontal ? "originX" : "originY");
    const qreal before = real(flickable, horizontal ? "leftMargin" : "topMargin");
    const qreal after = real(flickable, horizontal ? "rightMargin" : "bottomMargin");
    // Flickable.FlickableDirection: auto (0) and auto-if-needed (0xc) follow the content.
    const int direction = flickable->property("flickableDirection").toInt();
    // The direction is a set of bits, 1 for across and 2 for down, but 0xc holds neither and must
    // be named by itself.
    const bool allowed = direction == 0 || direction == 0xc || (direction & (horizontal ? 1 : 2));
    // Scrolling also needs content larger than the view. A height of 50 with a content height of
    // 100 and no margins scrolls down over 0 to 100; a content height of 50 does not scroll and
    // the view's own edges bound the text.
    return {allowed && content + before + after > size + kSlack, origin - before, origin + content + after};
}

// The order matters: a button is a control too, so the narrower types are asked for first.
QString boundName(const QQuickItem* item) {
    if (item->inherits("QQuickPopupItem")) return QStringLiteral("its popup ") + describeItem(item);
    if (item->inherits("QQuickAbstractButton")) return QStringLiteral("its button ") + describeItem(item);
    if (item->inherits("QQuickControl")) return QStringLiteral("its control ") + describeItem(item);
    return QStringLiteral("its clipping parent ") + describeItem(item);
}

// Follows the text up through the parents that bound it; narrows `visible` to what shows and
// gives the first problem met.
std::optional<QString> boundsProblem(const Text& text, const QQuickWindow& window, QRectF& visible) {
    std::optional<QString> problem;
    // Keeps the problem nearest to the text; a parent further up cannot replace it, so a text has
    // at most one fault of bounds.
    const auto note = [&](QString what) {
        if (!problem) problem = std::move(what);
    };
    visible = text.drawn;
    // Stops once nothing of the text shows: a row scrolled wholly out of view is not then held
    // against parents further up or the window.
    for (const QQuickItem* up = text.item->parentItem(); up && !visible.isEmpty(); up = up->parentItem()) {
        const QRectF box = sceneRect(up);
        if (up->inherits("QQuickFlickable")) {
            const auto* content = up->property("contentItem").value<QQuickItem*>();
            // The content item moves as the view scrolls, so in its coordinates a text keeps its
            // place however far the view has scrolled. That is what tells a text out of view from
            // one that cannot be reached.
            const QRectF inContent = content ? content->mapRectFromScene(visible) : QRectF();
            // Each direction is judged by itself: a list that scrolls down still bounds its rows
            // across.
            for (bool horizontal : {true, false}) {
                const Axis axis = axisOf(up, horizontal);
                const qreal low = horizontal ? visible.left() : visible.top();
                const qreal high = horizontal ? visible.right() : visible.bottom();
                const qreal boxLow = horizontal ? box.left() : box.top();
                const qreal boxHigh = horizontal ? box.right() : box.bottom();
                if (axis.scrolls) {
                    const qreal contentLow = horizontal ? inContent.left() : inContent.top();
                    const qreal contentHigh = horizontal ? inContent.right() : inContent.bottom();
                    if (content && !within(contentLow, contentHigh, axis.contentLow, axis.contentHigh))
                        note(QStringLiteral("lies beyond the content of its scrolling parent %1 (content %2 to %3 %4)")
                                 .arg(describeItem(up), figure(axis.contentLow), figure(axis.contentHigh),
                                      horizontal ? QStringLiteral("across") : QStringLiteral("down")));
                } else if (!within(low, high, boxLow, boxHigh)) {
                    note(QStringLiteral("leaves its scrolling parent %1 (%2), which does not scroll %3")
                             .arg(describeItem(up), rectText(box),
                                  horizontal ? QStringLiteral("across") : QStringLiteral("down")));
                }
            }
            // Done after both directions have been judged and whether or not the Flickable clips,
            // so parents further up see just the part inside the view.
            visible = visible.intersected(box);
        } else if (up->clip() || up->inherits("QQuickControl")) {
            if (!within(visible, box)) note(QStringLiteral("leaves %1 (%2)").arg(boundName(up), rectText(box)));
            visible = visible.intersected(box);
        }
    }
    const QRectF windowBox(0, 0, window.width(), window.height());
    if (!visible.isEmpty() && !within(visible, windowBox))
        note(QStringLiteral("leaves the window (%1)").arg(rectText(windowBox)));
    visible = visible.intersected(windowBox);
    return problem;
}

// The rectangle reported is the drawn one, so it shows where the text lies even when part of it is
// cut off.
LayoutFault faultOf(const Text& text, QString problem) {
    return {shortened(shownText(text.item, text.kind)), describeItem(text.item), text.drawn, std::move(problem)};
}

// An item does not count as its own ancestor.
bool isAncestor(const QQuickItem* maybe, const QQuickItem* of) {
    for (const QQuickItem* up = of->parentItem(); up; up = up->parentItem())
        if (up == maybe) return true;
    return false;
}

// The window's texts, placed; with the faults of each alone when `faults` is given.
std::vector<Text> placedTexts(QQuickWindow& window, std::vector<LayoutFault>* faults) {
    QQuickItem* root = window.contentItem();
    if (!root) return {};
    while (root->parentItem()) root = root->parentItem();
    std::vector<Text> texts;
    // Starts at the topmost item reached from the content item, so that what lies beside the
    // content item is walked too.
    collect(root, 1.0, nullptr, texts);
    for (Text& text : texts) {
        // May be larger than the item itself when the text overflows it, which is what the bounds
        // have to be checked against.
        QRectF drawn = text.item->boundingRect();
        // A field scrolls its text inside itself.
        if (text.kind == Kind::field) drawn = drawn.intersected(QRectF(0, 0, text.item->width(), text.item->height()));
        text.drawn = text.item->mapRectToScene(drawn);
        // Runs even when no faults are wanted, because it also fills text.visible, which
        // shownTexts and the pair checks rely on.
        auto bounds = boundsProblem(text, window, text.visible);
        if (!faults) continue;
        // The checks are independent, so one text can add several faults, its own box first and
        // its surroundings last.
        if (auto problem = boxProblem(text.item, text.kind)) faults->push_back(faultOf(text, *problem));
        if (auto problem = orphanProblem(text.item, text.kind)) faults->push_back(faultOf(text, *problem));
        if (auto problem = brokenWordProblem(text.item, text.kind)) faults->push_back(faultOf(text, *problem));
        if (bounds) faults->push_back(faultOf(text, *bounds));
    }
    return texts;
}

}  // namespace

QRectF glyphArea(const QQuickItem& item) {
    const auto real = [&](const char* name) { return item.property(name).toReal(); };
    const qreal left = real("leftPadding"), top = real("topPadding");
    const qreal width = std::max<qreal>(0, item.width() - left - real("rightPadding"));
    const qreal height = std::max<qreal>(0, item.height() - top - real("bottomPadding"));
    // An overflowing text is held to its box, which keeps the offsets below from going negative.
    const qreal contentWidth = std::min(real("contentWidth"), width);
    const qreal contentHeight = std::min(real("contentHeight"), height);
    // The effective alignment takes mirroring for right-to-left layouts into account; an item
    // without that property falls back on the one that was set.
    const QVariant effective = item.property("effectiveHorizontalAlignment");
    const int horizontal = (effective.isValid() ? effective : item.property("horizontalAlignment")).toInt();
    const int vertical = item.property("verticalAlignment").toInt();
    // In a width of 100 with 40 of content, right alignment gives 60, centred gives 30 and the
    // rest, left and justified, give 0. The vertical offset below works the same way.
    const qreal x = horizontal & Qt::AlignRight     ? width - contentWidth
                    : horizontal & Qt::AlignHCenter ? (width - contentWidth) / 2
                                                    : 0;
    const qreal y = vertical & Qt::AlignBottom    ? height - contentHeight
                    : vertical & Qt::AlignVCenter ? (height - contentHeight) / 2
                                                  : 0;
    return {left + x, top + y, contentWidth, contentHeight};
}

namespace {

// The glyphs of a text as they show, in the window's coordinates.
QRectF shownGlyphs(const Text& text) { return text.item->mapRectToScene(glyphArea(*text.item)).intersected(text.visible); }

// How far the glyphs of `cut`, a text elided along its line, stand from those of `next` beside
// it on that line, when that is less than kElidedGap: its ellipsis then reads as part of the
// next text ("…whitfield.ne…Connected").
std::optional<qreal> elidedGap(const Text& cut, const Text& next) {
    if (cut.kind != Kind::text || !cut.item->property("truncated").toBool() || cut.item->property("elide").toInt() == 0)
        return std::nullopt;
    const QRectF a = shownGlyphs(cut), b = shownGlyphs(next);
    if (a.isEmpty() || b.isEmpty()) return std::nullopt;
    // The height the two have in common, negative when one lies wholly below the other. Glyphs 16
    // high must share at least 4 to count as being on one line.
    const qreal shared = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
    if (shared < std::min(a.height(), b.height()) / 4) return std::nullopt;  // not on one line
    // One of the differences is the distance and the other is negative, whichever text comes
    // first. Glyphs over 0 to 77.5 and 80 to 140 give max(2.5, -140) = 2.5; glyphs that overlap
    // across give a negative gap, which is reported too.
    const qreal gap = std::max(b.left() - a.right(), a.left() - b.right());
    if (gap >= kElidedGap) return std::nullopt;
    return gap;
}

}  // namespace

std::vector<ShownText> shownTexts(QQuickWindow& window) {
    std::vector<ShownText> out;
    for (const Text& text : placedTexts(window, nullptr)) {
        // Copies just the ShownText part, without the kind, so the words are taken from the full
        // Text here.
        out.push_back(text);
        out.back().text = shortened(shownText(text.item, text.kind));
        out.back().name = describeItem(text.item);
    }
    return out;
}

std::vector<LayoutFault> checkLayout(QQuickWindow& window) {
    std::vector<LayoutFault> faults;
    // Faults of single texts go in first; those of pairs follow.
    const std::vector<Text> texts = placedTexts(window, &faults);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Starting at i + 1 visits each pair once, so an overlap is reported once, under the text
        // collected first.
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const Text& a = texts[i];
            const Text& b = texts[j];
            // A text inside another text item, such as a placeholder in its field, lies over it by
            // design.
            if (a.layer != b.layer || isAncestor(a.item, b.item) || isAncestor(b.item, a.item)) continue;
            const QRectF both = a.visible.intersected(b.visible);
            // Boxes that merely touch, or share a pixel or less in one direction, do not overlap.
            // The visible parts are compared, so text that was clipped away cannot collide.
            if (both.width() > 1 && both.height() > 1) {
                faults.push_back(faultOf(a, QStringLiteral("overlaps \"%1\" (%2, %3) by %4")
                                                .arg(shortened(shownText(b.item, b.kind)), describeItem(b.item),
                                                     rectText(b.drawn), rectText(both))));
                // An overlapping pair is not measured for a gap as well, which would report the
                // same collision twice.
                continue;
            }
            // Either text may be the elided one, so both orders are tried; the fault goes to the
            // one that is cut.
            for (const auto& [cut, next] : {std::pair{&a, &b}, std::pair{&b, &a}})
                if (auto gap = elidedGap(*cut, *next))
                    faults.push_back(faultOf(*cut, QStringLiteral("is elided against \"%1\" (%2) with %3 px between them; "
                                                                  "an elided text ends %4 px or more before the next")
                                                       .arg(shortened(shownText(next->item, next->kind)),
                                                            describeItem(next->item), figure(*gap), figure(kElidedGap))));
        }
    }
    return faults;
}

// Gives an empty string when there are no faults.
std::string describe(const std::vector<LayoutFault>& faults) {
    QString out;
    // The four strings go in with one arg call, which replaces the markers in a single pass, so a
    // "%1" within a shown text is not taken for a marker.
    for (const LayoutFault& fault : faults)
        out += QStringLiteral("  \"%1\" (%2) at %3 %4\n").arg(fault.text, fault.item, rectText(fault.rect), fault.problem);
    return out.toStdString();
}

}  // namespace vt::test
