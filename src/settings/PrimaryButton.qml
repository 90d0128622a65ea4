import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// The prominent button of a sheet or an alert: filled with the accent colour, white text;
// Return and Enter press it when it has the focus. `busy` shows a small spinner in place of the
// text (the button keeps its size).
Button {
    id: control

    property bool busy: false

    focusPolicy: Qt.StrongFocus
    font: Theme.body
    leftPadding: 14
    rightPadding: 14
    topPadding: 5
    bottomPadding: 5

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Label {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.enabled ? "white" : Theme.disabledText
        }
        BusyIndicator {
            objectName: "busyIndicator"
            anchors.centerIn: parent
            visible: control.busy
            running: visible
            width: 16
            height: 16
            padding: 0
        }
    }
    background: Rectangle {
        implicitHeight: 26
        radius: 6
        color: !control.enabled ? Theme.disabledFace : control.down ? Qt.darker(Theme.accentFill, 1.15) : Theme.accentFill
        border.width: control.visualFocus ? 2 : control.enabled ? 0 : 1
        border.color: control.visualFocus ? Qt.lighter(Theme.accentFill, 1.5) : Theme.buttonFrame
    }

    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
}
