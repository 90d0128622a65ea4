import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// Every progress bar of the windows, whatever its length: a rounded track in the separator
// colour, filled with the accent from the leading edge, in the colours of the appearance of the
// moment.
ProgressBar {
    id: control

    from: 0
    to: 1
    implicitWidth: 50
    implicitHeight: 6

    background: Rectangle {
        implicitWidth: control.implicitWidth
        implicitHeight: control.implicitHeight
        radius: height / 2
        color: Theme.separator
    }
    contentItem: Item {
        implicitHeight: control.implicitHeight
        Rectangle {
            objectName: "progressFill"
            width: control.visualPosition * parent.width
            height: parent.height
            radius: height / 2
            color: Theme.accent
        }
    }
}
