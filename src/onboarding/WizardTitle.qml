import QtQuick
import Vellumtide.Ui
import Vellumtide.Onboarding

// A screen's title, bold and centred: on one line when it fits there at no less than 85 % of
// its size ("Welcome to Vellumtide"), otherwise at its size on two lines of even length ("Create
// an" over "App-Specific Password"), so that no word is left alone on a line of its own. A title
// that two lines cannot hold wraps as any text does.
Item {
    id: root

    property string text
    property real size: 28

    // As wide as the title on one line at its size: the layout narrows it to the room there is.
    implicitWidth: Math.ceil(metrics.advanceWidth(root.text)) + 2
    implicitHeight: label.implicitHeight

    FontMetrics {
        id: metrics
        font.family: Theme.fontFamily
        font.pixelSize: root.size
        font.weight: Font.Bold
    }

    // How the title is laid out in the width it has: its size and its text, lines joined by a
    // line break.
    readonly property var layout: {
        const room = root.width - 2;  // the fractional widths of the glyphs
        const whole = metrics.advanceWidth(root.text);
        if (room <= 0 || whole <= room) return {size: root.size, text: root.text};
        if (whole * 0.85 <= room) return {size: Math.floor(root.size * room / whole), text: root.text};
        const words = root.text.split(" ");
        let best = null, widest = room;
        for (let i = 1; i < words.length; ++i) {
            const first = words.slice(0, i).join(" "), second = words.slice(i).join(" ");
            const width = Math.max(metrics.advanceWidth(first), metrics.advanceWidth(second));
            if (width <= widest) {
                widest = width;
                best = first + "\n" + second;
            }
        }
        return {size: root.size, text: best !== null ? best : root.text};
    }

    WizardText {
        id: label
        objectName: "titleText"
        width: root.width
        text: root.layout.text
        style: Theme.system(root.layout.size)
        bold: true
        horizontalAlignment: Text.AlignHCenter
    }
}
