import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// The vertical scroll bar of a box of text: drawn for as long as the text is longer than the box,
// so that a line cut at the bottom edge reads as "there is more below", and not drawn when all of
// it is in view. Give it the box as its parent:
//   ScrollBar.vertical: OverflowScrollBar { parent: scrollView }
ScrollBar {
    id: control

    readonly property bool overflows: control.size < 1

    orientation: Qt.Vertical
    policy: control.overflows ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    x: parent ? parent.width - width - 2 : 0
    y: 2
    height: parent ? parent.height - 4 : 0
    padding: 2

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 24
        radius: width / 2
        visible: control.overflows
        color: Theme.secondary
        opacity: control.pressed ? 0.75 : control.hovered ? 0.6 : 0.45
    }
    background: Rectangle {
        implicitWidth: 10
        radius: width / 2
        visible: control.overflows
        color: Theme.secondary
        opacity: 0.08
    }
}
