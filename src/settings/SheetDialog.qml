import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// A modal sheet over the settings window, centred, on the theme's control background.
Dialog {
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    Overlay.modal: Rectangle { color: Theme.dim }
    header: Item {}

    background: Rectangle {
        radius: 10
        color: Theme.controlBackground
        border.width: 1
        border.color: Theme.separator
    }
}
