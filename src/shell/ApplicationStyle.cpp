#include "shell/ApplicationStyle.h"

#include "app/ui/Appearance.h"

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStyleFactory>
#include <QStyleOption>

namespace vt {

namespace {

// Fusion draws a check box's frame in a shade of the window's colour, which a dark window
// swallows: it gets the frame a text field has (Theme.qml's fieldFrame).
class FramedCheckBoxStyle : public QProxyStyle {
public:
    FramedCheckBoxStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool keyboardFocus = option->state.testFlag(State_HasFocus) && option->state.testFlag(State_KeyboardFocusChange);
        if (element != PE_IndicatorCheckBox || keyboardFocus) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->translate(0.5, 0.5);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(Appearance::instance().dark() ? QColor(0x6a, 0x6a, 0x70) : QColor(0xa3, 0xa3, 0xa9));
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

}  // namespace

void applyApplicationStyleBeforeStart() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }

QPalette applicationPalette(bool dark) {
    // The same colours as Theme.qml's windowBackground, controlBackground, primary,
    // tertiary, accent, accentFill and separator: a placeholder or a disabled text of a control
    // that takes them from here reads as the views' own do.
    const QColor window = dark ? QColor(0x29, 0x29, 0x2b) : QColor(0xec, 0xec, 0xec);
    const QColor base = dark ? QColor(0x1e, 0x1e, 0x20) : QColor(0xff, 0xff, 0xff);
    const QColor text = dark ? QColor(0xe8, 0xe8, 0xea) : QColor(0x1d, 0x1d, 0x1f);
    const QColor tertiary = dark ? QColor(0xa8, 0xa8, 0xae) : QColor(0x51, 0x51, 0x57);
    const QColor accent = dark ? QColor(0x70, 0xb6, 0xff) : QColor(0x00, 0x4c, 0xa8);
    // Under a white text (a selection).
    const QColor accentFill = dark ? QColor(0x1e, 0x6f, 0xd9) : QColor(0x00, 0x58, 0xc0);
    const QColor separator = dark ? QColor(0x45, 0x45, 0x4a) : QColor(0xcf, 0xcf, 0xd4);
    const QColor button = dark ? QColor(0x3a, 0x3a, 0x3d) : QColor(0xf6, 0xf6, 0xf6);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, tertiary);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, accentFill);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Light, dark ? button.lighter(130) : Qt::white);
    palette.setColor(QPalette::Midlight, dark ? button.lighter(115) : QColor(0xe3, 0xe3, 0xe3));
    palette.setColor(QPalette::Mid, separator);
    palette.setColor(QPalette::Dark, dark ? QColor(0x1a, 0x1a, 0x1c) : QColor(0xa0, 0xa0, 0xa4));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, tertiary);
    palette.setColor(QPalette::Disabled, QPalette::Text, tertiary);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, tertiary);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, accentFill);
    return palette;
}

void followApplicationPalette(QQuickWindow& window) {
    // Reading the property makes the window's palette; the change event then has it inherit the
    // application's, which it keeps following (and hands to every control below it).
    (void)window.property("palette");
    QEvent paletteChange(QEvent::ApplicationPaletteChange);
    QCoreApplication::sendEvent(&window, &paletteChange);
}

void applyApplicationStyle(QApplication& app) {
    QApplication::setStyle(new FramedCheckBoxStyle);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    QApplication::setFont(font);
    QApplication::setPalette(applicationPalette(Appearance::instance().dark()));
    QObject::connect(&Appearance::instance(), &Appearance::darkChanged, &app,
                     [] { QApplication::setPalette(applicationPalette(Appearance::instance().dark())); });
}

}  // namespace vt
