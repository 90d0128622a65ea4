import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// Every text field of the windows and sheets: a rounded field with a frame that shows against
// the field and against what is around it in both appearances, the accent frame while it has
// the focus. Its colours come from the theme, so an open sheet follows a change of appearance.
TextField {
    id: control

    font: Theme.body
    // The text (and the placeholder) starts as far from the frame as the wizard's address row's.
    leftPadding: 8
    rightPadding: 8
    color: enabled ? Theme.primary : Theme.tertiary
    placeholderTextColor: Theme.tertiary
    selectionColor: Theme.accentFill
    selectedTextColor: "white"

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 24
        radius: 4
        color: control.enabled ? Theme.controlBackground : Theme.disabledFace
        border.width: 1
        border.color: control.activeFocus ? Theme.accent : Theme.fieldFrame

        // The focus ring around the frame.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -2
            radius: parent.radius + 2
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
            opacity: 0.35
            visible: control.activeFocus
        }
    }
}
