import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// A small panel of information that opens below the button that asked for it: show(button)
// places it there, kept inside `within`.
Popup {
    id: root

    property Item within: parent
    padding: 16

    function show(button) {
        const below = button.mapToItem(root.within, button.width / 2, button.height);
        root.x = Math.max(12, Math.min(below.x - root.width / 2, root.within.width - root.width - 12));
        root.y = below.y + 6;
        root.open();
    }

    background: Rectangle {
        radius: 8
        color: Theme.controlBackground
        border.width: 1
        border.color: Theme.separator
    }
}
