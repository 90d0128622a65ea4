import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The wizard's buttons: prominent (the accent colour) or plain, at least `minimumWidth` wide,
// with an optional symbol before the title; Return and Space press a focused one.
Button {
    id: control

    property bool prominent: true
    property real minimumWidth: 180
    property string symbol: ""
    property bool busy: false
    property real cornerRadius: 7
    // A share (0 to 1) of the button filled from the leading edge, over the background.
    property real fill: 0

    implicitWidth: Math.max(minimumWidth, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: 34
    leftPadding: 16
    rightPadding: 16
    font: Theme.body
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: RowLayout {
        spacing: 6
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: control.busy
            running: control.busy
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        Symbol {
            visible: control.symbol.length > 0 && !control.busy
            name: control.symbol
            size: 15
            color: label.color
        }
        Text {
            id: label
            visible: !control.busy
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: !control.enabled ? Theme.disabledText : control.prominent ? "white" : Theme.primary
            elide: Text.ElideRight
        }
        Item { Layout.fillWidth: true }
    }

    background: Rectangle {
        radius: control.cornerRadius
        // Disabled, a flat face on which the title stays readable (a faded accent would not be).
        color: !control.enabled ? Theme.disabledFace : control.prominent ? Theme.accentFill : Theme.controlBackground
        opacity: control.down ? 0.8 : 1
        border.width: control.prominent && control.enabled ? 0 : 1
        border.color: control.enabled ? Theme.separator : Theme.buttonFrame
        Rectangle {
            visible: control.fill > 0
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: parent.width * Math.min(1, control.fill)
            radius: parent.radius
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.25)
            Behavior on width { NumberAnimation { duration: Motion.progressFill } }
        }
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
