import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// Every switch of the settings window: a rounded track with a round knob, as the desktops draw
// theirs, filled with the accent colour while on; `mini` is the smaller size of a table row.
// It always shows `value`, the state its view model holds. A click does not flip it by itself:
// it asks for the change with `requested`, and the switch moves when the view model publishes
// the new value (at once, later, or never, as the view model decides).
Switch {
    id: control

    property bool value
    property bool mini: false
    signal requested(bool on)

    checked: control.value
    implicitWidth: implicitIndicatorWidth + leftPadding + rightPadding
    implicitHeight: implicitIndicatorHeight + topPadding + bottomPadding
    padding: 0
    spacing: 0
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1 : 0.45
    onToggled: {
        const wanted = control.checked;
        control.checked = Qt.binding(function() { return control.value; });
        control.requested(wanted);
    }

    indicator: Rectangle {
        id: track
        implicitWidth: control.mini ? 28 : 36
        implicitHeight: control.mini ? 16 : 20
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: Theme.switchTrack

        // The accent fill of "on" fades over the track, so that a change of appearance does not.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.accent
            opacity: control.checked ? 1 : 0
            Behavior on opacity { EaseInOut { duration: Motion.toggle } }
        }

        Rectangle {
            id: knob
            readonly property real inset: 2
            width: track.height - 2 * inset
            height: width
            radius: width / 2
            y: inset
            x: control.checked ? track.width - width - inset : inset
            color: control.down ? "#f0f0f0" : "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.14)
            Behavior on x { EaseInOut { duration: Motion.toggle } }
        }

        // The keyboard focus.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.accent
            opacity: 0.5
            visible: control.visualFocus
        }
    }
    contentItem: Item {}
}
