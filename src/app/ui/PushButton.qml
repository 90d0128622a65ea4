import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// Every standard (not prominent) button of the windows, sheets and alerts: a face with a frame
// in the theme's colours, so that it takes each appearance at once, inside an open sheet as well.
// `destructive` draws the title in red; `symbol` puts a symbol before it; `small` is the small
// control size of a row or a footer.
Button {
    id: control

    property bool destructive: false
    property string symbol: ""
    property bool small: false

    font: small ? Theme.subheadline : Theme.body
    // Room beside the title as well as above and below it.
    horizontalPadding: small ? 8 : 10
    verticalPadding: small ? 2 : padding

    // Sized at once from its parts (no positioner), so that rows laying buttons out see their
    // width in the same pass.
    contentItem: Item {
        readonly property real symbolSpace: icon.visible ? icon.width + 5 : 0
        implicitWidth: symbolSpace + label.implicitWidth
        implicitHeight: Math.max(icon.visible ? icon.height : 0, label.implicitHeight)

        Symbol {
            id: icon
            x: Math.round((parent.width - parent.implicitWidth) / 2)
            anchors.verticalCenter: parent.verticalCenter
            visible: control.symbol.length > 0
            name: control.symbol
            size: Math.round(control.font.pixelSize * 0.85)
            color: label.color
        }
        Label {
            id: label
            objectName: "title"
            x: Math.round((parent.width - parent.implicitWidth) / 2) + parent.symbolSpace
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: !control.enabled ? Theme.disabledText : control.destructive ? Theme.red : Theme.primary
        }
    }

    background: Rectangle {
        implicitWidth: control.small ? 0 : 80
        implicitHeight: control.small ? 20 : 24
        radius: control.small ? 4 : 5
        color: !control.enabled ? Theme.disabledFace : control.down ? Theme.buttonFacePressed : Theme.buttonFace
        border.width: 1
        border.color: Theme.buttonFrame

        // The keyboard focus.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
            opacity: 0.5
            visible: control.visualFocus
        }
    }
}
