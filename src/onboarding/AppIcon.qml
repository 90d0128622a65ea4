import QtQuick
import Vellumtide.Ui
import Vellumtide.Onboarding

// The application's icon as the wizard shows it: the tray's envelope, white on a rounded square
// of the accent colour.
Item {
    id: root
    property real size: 96
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        id: shadow
        anchors.fill: tile
        anchors.topMargin: 2
        anchors.bottomMargin: -2
        radius: tile.radius
        color: "black"
        opacity: 0.10
    }
    Rectangle {
        id: tile
        anchors.fill: parent
        radius: root.size * 0.21
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.lighter(Theme.blue, 1.25) }
            GradientStop { position: 1; color: Theme.blue }
        }
        Symbol {
            anchors.centerIn: parent
            name: "envelope.open"
            size: root.size * 0.56
            color: "white"
        }
    }
}
