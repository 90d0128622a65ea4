import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// The Accounts tab: the configured accounts with their live status, adding one through the
// account setup sheet, switching monitoring on and off, removal after a confirmation, and
// reconnecting an account whose sign-in was refused or whose keyring is locked.
Item {
    id: root

    required property AppHandle app

    implicitWidth: 600
    implicitHeight: 520

    // The Status column: 140, or as wide as the widest status a row shows (a refused sign-in or
    // a locked keyring, with the Reconnect button beside the text; a missing archive folder with
    // the warning symbol) when that is wider.
    readonly property real statusColumn: Math.max(140, widestStatus.implicitWidth, keyringStatus.implicitWidth,
                                                  archiveStatus.implicitWidth)
    AccountStatus {
        id: widestStatus
        visible: false
        maximumWidth: 1000
        text: "Sign-in expired"
        showsReconnect: true
    }
    AccountStatus {
        id: keyringStatus
        visible: false
        maximumWidth: 1000
        text: "Keyring locked"
        showsReconnect: true
    }

    AccountStatus {
        id: archiveStatus
        visible: false
        maximumWidth: 1000
        text: "No archive folder"
        showsWarning: true
    }

    AccountsTabViewModel {
        id: tab
        app: root.app
        onPasswordNeeded: (accountId) => root.openSheet(accountId)
    }

    // Opens the setup sheet: for a new account, or for a stored one whose password is typed again.
    function openSheet(reconnectAccountId) {
        sheetPopup.reconnectAccountId = reconnectAccountId || "";
        sheetPopup.open();
    }

    function confirmRemoval(row) {
        removalDialog.accountId = row.accountId;
        removalDialog.email = row.email;
        removalDialog.open();
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 16
            Layout.bottomMargin: 12

            Label {
                text: "Email Accounts"
                font: Theme.headline
                color: Theme.primary
            }
            Item { Layout.fillWidth: true }
            PushButton {
                objectName: "addAccountButton"
                text: "Add Account"
                font: Theme.body
                symbol: "plus"
                focusPolicy: Qt.StrongFocus
                Accessible.name: text
                onClicked: root.openSheet("")
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "loadingIndicator"
                anchors.centerIn: parent
                visible: tab.isLoading
                running: visible
            }

            Column {
                objectName: "emptyState"
                anchors.centerIn: parent
                width: parent.width
                spacing: 8
                visible: !tab.isLoading && tab.isEmpty

                Symbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "at"
                    size: 36
                    color: Theme.tertiary
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "No accounts configured"
                    font: Theme.body
                    color: Theme.secondary
                }
                Item { width: 1; height: 4 }
                PushButton {
                    objectName: "emptyAddAccountButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Add Account"
                    small: true
                    focusPolicy: Qt.StrongFocus
                    onClicked: root.openSheet("")
                }
            }

            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                visible: !tab.isLoading && !tab.isEmpty

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: headerRow.implicitHeight + 12
                    color: Theme.windowBackground

                    RowLayout {
                        id: headerRow
                        anchors.fill: parent
                        anchors.leftMargin: 20
                        anchors.rightMargin: 20
                        spacing: 0

                        component HeaderCell: Label {
                            font.family: Theme.subheadline.family
                            font.pixelSize: Theme.subheadline.pixelSize
                            font.weight: Font.Medium
                            color: Theme.secondary
                        }
                        HeaderCell { text: "Account"; Layout.fillWidth: true }
                        HeaderCell { text: "Status"; Layout.preferredWidth: root.statusColumn }
                        HeaderCell {
                            text: "Enabled"
                            horizontalAlignment: Text.AlignHCenter
                            Layout.preferredWidth: 60
                        }
                        Item { Layout.preferredWidth: 36 }
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.separator
                }

                ListView {
                    id: list
                    objectName: "accountList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: tab.rows
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}

                    delegate: Column {
                        id: rowItem
                        required property var modelData
                        width: list.width

                        AccountRow {
                            width: parent.width
                            row: rowItem.modelData
                            statusWidth: root.statusColumn
                            onToggled: tab.toggleAccount(rowItem.modelData.accountId)
                            onRemoveRequested: root.confirmRemoval(rowItem.modelData)
                            onReconnectRequested: tab.reconnectAccount(rowItem.modelData.accountId)
                        }
                        Rectangle {
                            x: 20
                            width: parent.width - 20
                            height: 1
                            color: Theme.separator
                        }
                    }
                }
            }
        }
    }

    // The account setup sheet, made anew for every opening.
    Popup {
        id: sheetPopup
        objectName: "accountSetupSheet"

        property string reconnectAccountId: ""

        parent: Overlay.overlay
        modal: true
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: Theme.dim }
        padding: 0
        width: 420
        // Hangs from the top of the tab, centred on it (below the window's toolbar).
        onAboutToShow: {
            const origin = root.mapToItem(parent, 0, 0);
            x = Math.round(origin.x + (root.width - width) / 2);
            y = Math.round(origin.y);
        }
        // Kept inside the window with a margin: in a window at its least height the highest step
        // rises over the toolbar, and in a lower one it gives up some of its empty space.
        margins: 8
        height: Math.min(sheetLoader.item ? sheetLoader.item.sheetHeight : 280, parent.height - 2 * margins)
        Behavior on height {
            EaseInOut { duration: Motion.sheetStep }
        }

        background: Rectangle {
            color: Theme.windowBackground
            radius: 8
            border.width: 1
            border.color: Theme.separator
        }

        contentItem: Loader {
            id: sheetLoader
            active: sheetPopup.visible
            sourceComponent: AccountSetupSheet {
                app: root.app
                accountsTab: tab
                reconnectAccountId: sheetPopup.reconnectAccountId
                onDismissRequested: sheetPopup.close()
            }
        }
    }

    Dialog {
        id: removalDialog
        objectName: "removalDialog"

        property string accountId: ""
        property string email: ""

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 360
        modal: true
        closePolicy: Popup.CloseOnEscape
        Overlay.modal: Rectangle { color: Theme.dim }
        padding: 20

        background: Rectangle {
            color: Theme.windowBackground
            radius: 8
            border.width: 1
            border.color: Theme.separator
        }

        contentItem: RowLayout {
            spacing: 14
            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "exclamationmark.triangle.fill"
                size: 32
                color: Theme.yellow
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Label {
                    objectName: "removalTitle"
                    Layout.fillWidth: true
                    text: tab.removalTitle(removalDialog.email)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.headline
                    color: Theme.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: "This will stop monitoring and remove the account from Vellumtide. You can add it back later."
                    wrapMode: Text.Wrap
                    font: Theme.callout
                    color: Theme.secondary
                }
            }
        }

        // The default button at the trailing end, Cancel before it.
        footer: Item {
            implicitHeight: footerRow.implicitHeight + 24
            RowLayout {
                id: footerRow
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                PushButton {
                    objectName: "removalCancel"
                    Layout.fillHeight: true
                    text: "Cancel"
                    font: Theme.body
                    focusPolicy: Qt.StrongFocus
                    onClicked: removalDialog.reject()
                    Keys.onReturnPressed: removalDialog.reject()
                }
                PrimaryButton {
                    id: removeButton
                    objectName: "removalConfirm"
                    text: "Remove"
                    onClicked: removalDialog.accept()
                }
            }
        }

        // "Remove" is the default button: Return chooses it.
        onOpened: removeButton.forceActiveFocus()
        onAccepted: tab.removeAccount(removalDialog.accountId)
    }
}
