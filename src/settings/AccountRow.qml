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
    // The Status column's width, the same in every row and the header.
    property real statusWidth: 140

    signal toggled()
    signal removeRequested()
    signal reconnectRequested()

    objectName: "accountRow:" + root.row.email
    implicitHeight: content.implicitHeight + 16

    readonly property font smallFont: Theme.subheadline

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
            // A long address is cut with room to spare before its status.
            Layout.rightMargin: 12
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
                }
                Label {
                    text: root.row.signInKind
                    font: root.smallFont
                    color: Theme.tertiary
                }
            }
            // Why the account has no archive folder, in the server's words.
            Label {
                objectName: "archiveProblem"
                Layout.fillWidth: true
                visible: root.row.archiveProblem.length > 0
                text: root.row.archiveProblem
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: root.smallFont
                color: Theme.red
            }
            // Archived messages that also stay in the inbox, marked deleted: no failure.
            Label {
                objectName: "archiveNote"
                Layout.fillWidth: true
                visible: root.row.archiveNote.length > 0
                text: root.row.archiveNote
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: root.smallFont
                color: Theme.secondary
            }
            // Why the last switch or removal of this account did not take.
            Label {
                objectName: "saveFailure"
                Layout.fillWidth: true
                visible: root.row.saveFailure.length > 0
                text: root.row.saveFailure
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: root.smallFont
                color: Theme.red
            }
        }

        AccountStatus {
            objectName: "status"
            Layout.preferredWidth: root.statusWidth
            Layout.maximumWidth: root.statusWidth
            maximumWidth: root.statusWidth
            text: root.row.statusText
            tone: root.row.statusTone
            showsSpinner: root.row.showsSpinner
            showsReconnect: root.row.showsReconnect
            showsWarning: root.row.showsWarning
            onReconnectRequested: root.reconnectRequested()
        }

        Item {
            Layout.preferredWidth: 60
            Layout.preferredHeight: enabledSwitch.implicitHeight

            SettingSwitch {
                id: enabledSwitch
                objectName: "enabledSwitch"
                anchors.centerIn: parent
                mini: true
                Accessible.name: "Enabled"
                // Shows the stored value; a flip asks the tab, which changes the store and reads
                // the list again.
                value: root.row.isEnabled
                onRequested: root.toggled()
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
