import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// One account of the Accounts tab: its address, provider and sign-in kind, its live status, the
// switch that turns its monitoring on and off, and the remove button.
Item {
    id: root

    required property AccountRowModel row

    signal toggled()
    signal removeRequested()
    signal reconnectRequested()

    objectName: "accountRow:" + root.row.email
    implicitHeight: content.implicitHeight + 16

    readonly property font smallFont: Theme.subheadline

    function toneColor(tone) {
        switch (tone) {
        case "orange": return Theme.orange;
        case "red": return Theme.red;
        case "green": return Theme.green;
        case "tertiary": return Theme.tertiary;
        default: return Theme.secondary;
        }
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1

            Label {
                Layout.fillWidth: true
                text: root.row.email
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.body
                color: Theme.primary
            }
            Row {
                spacing: 4
                Label {
                    text: root.row.providerName
                    textFormat: Text.PlainText
                    font: root.smallFont
                    color: Theme.secondary
                }
                Label {
                    text: "\u00b7"
                    font: root.smallFont
                    color: Theme.tertiary
                    opacity: 0.6
                }
                Label {
                    text: root.row.signInKind
                    font: root.smallFont
                    color: Theme.tertiary
                }
            }
        }

        // The status cell; a refused sign-in puts its Reconnect button under the text, so that
        // both fit the column.
        Column {
            Layout.preferredWidth: 140
            Layout.maximumWidth: 140
            spacing: 4

            Row {
                id: statusRow
                objectName: "status"
                spacing: root.row.showsReconnect ? 6 : 4

                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.row.showsSpinner
                    running: visible
                    width: 10
                    height: 10
                    padding: 0
                }
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.row.showsReconnect
                    name: "exclamationmark.triangle.fill"
                    size: 10
                    color: Theme.red
                }
                Label {
                    objectName: "statusText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, 140 - x)
                    elide: Text.ElideRight
                    text: root.row.statusText
                    textFormat: Text.PlainText
                    font: root.smallFont
                    color: root.toneColor(root.row.statusTone)
                }
            }
            Button {
                objectName: "reconnectButton"
                visible: root.row.showsReconnect
                x: 16
                text: "Reconnect"
                font: Theme.caption
                padding: 2
                leftPadding: 8
                rightPadding: 8
                focusPolicy: Qt.StrongFocus
                onClicked: root.reconnectRequested()
            }
        }

        Item {
            Layout.preferredWidth: 60
            Layout.preferredHeight: enabledSwitch.height

            Switch {
                id: enabledSwitch
                objectName: "enabledSwitch"
                anchors.centerIn: parent
                scale: 0.7
                padding: 0
                focusPolicy: Qt.StrongFocus
                Accessible.name: "Enabled"
                // Shows the stored value; a flip asks the tab, which changes the store and reads
                // the list again.
                checked: root.row.isEnabled
                onToggled: {
                    checked = Qt.binding(() => root.row.isEnabled);
                    root.toggled();
                }
            }
        }

        Item {
            Layout.preferredWidth: 36
            Layout.preferredHeight: removeButton.implicitHeight

            ToolButton {
                id: removeButton
                objectName: "removeButton"
                anchors.centerIn: parent
                focusPolicy: Qt.StrongFocus
                Accessible.name: "Remove"
                padding: 4
                contentItem: Symbol {
                    name: "trash"
                    size: 12
                    color: Theme.red
                }
                onClicked: root.removeRequested()
            }
        }
    }
}
