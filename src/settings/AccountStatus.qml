import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// The Status cell of an account row, on one line: a spinner while reconnecting, or a warning
// symbol with the Reconnect button beside the text once the sign-in was refused (the symbol alone
// for a failure that no reconnection mends). The text is cut
// at the end to what `maximumWidth` leaves it, and shown whole in a tooltip under the pointer.
Row {
    id: root

    property string text
    property string tone
    property bool showsSpinner: false
    property bool showsReconnect: false
    property bool showsWarning: false
    property real maximumWidth: 140

    signal reconnectRequested()

    spacing: root.showsReconnect || root.showsWarning ? 6 : 4

    function toneColor(tone) {
        switch (tone) {
        case "orange": return Theme.orange;
        case "red": return Theme.red;
        case "green": return Theme.green;
        case "tertiary": return Theme.tertiary;
        default: return Theme.secondary;
        }
    }

    BusyIndicator {
        anchors.verticalCenter: parent.verticalCenter
        visible: root.showsSpinner
        running: visible
        width: 10
        height: 10
        padding: 0
    }
    Symbol {
        anchors.verticalCenter: parent.verticalCenter
        objectName: "warningSymbol"
        visible: root.showsReconnect || root.showsWarning
        name: "exclamationmark.triangle.fill"
        size: 10
        color: Theme.red
    }
    Label {
        id: statusText
        objectName: "statusText"
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, root.maximumWidth - x
                        - (reconnectButton.visible ? reconnectButton.width + root.spacing : 0))
        elide: Text.ElideRight
        text: root.text
        textFormat: Text.PlainText
        font: Theme.subheadline
        color: root.toneColor(root.tone)

        HoverHandler { id: statusHover }
        // A text cut short (a server's refusal in its own words) reads whole under the pointer,
        // as plain text (the attached tooltip's text would take markup), in the theme's colours.
        ToolTip {
            id: statusTip
            objectName: "statusTip"
            readonly property bool wanted: statusHover.hovered && statusText.truncated
            delay: 400
            width: Math.min(implicitWidth, 320)
            text: root.text
            onWantedChanged: wanted ? open() : close()
            contentItem: Text {
                text: statusTip.text
                textFormat: Text.PlainText
                font: statusTip.font
                wrapMode: Text.Wrap
                color: Theme.primary
            }
            background: Rectangle {
                radius: 4
                color: Theme.controlBackground
                border.color: Theme.separator
            }
        }
    }
    PushButton {
        id: reconnectButton
        objectName: "reconnectButton"
        anchors.verticalCenter: parent.verticalCenter
        visible: root.showsReconnect
        text: "Reconnect"
        small: true
        focusPolicy: Qt.StrongFocus
        onClicked: root.reconnectRequested()
    }
}
