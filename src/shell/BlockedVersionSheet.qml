import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui

// Says that the installed version can no longer be used, shows the feed's reason and the
// installed version, and offers the one way on: the download. Nothing dismisses it.
Item {
    id: root

    // The feed's reason, shown as it stands.
    required property string reason
    required property string currentVersion
    // While true the button waits for the updater; the message says why no page opened.
    property bool checking: false
    property string downloadMessage: ""
    // False once the feed was found to offer nothing to download: the button, which could only
    // give the same answer again, is disabled under the message that says why.
    property bool downloadOffered: true
    signal downloadTapped()

    implicitWidth: 450
    implicitHeight: Math.max(400, stack.implicitHeight + 80)

    Accessible.role: Accessible.Dialog
    Accessible.name: "Update Required. " + root.reason + ". Press Download Update to continue."

    ColumnLayout {
        id: stack
        anchors.fill: parent
        anchors.margins: 40
        spacing: 24

        Item { Layout.fillHeight: true }

        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "exclamationmark.octagon.fill"
            size: 64
            color: Theme.red
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Update Required"
            font.family: Theme.title.family
            font.pixelSize: Theme.title.pixelSize
            font.bold: true
            color: Theme.primary
        }

        Label {
            objectName: "reasonText"
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            text: root.reason
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.body
            color: Theme.secondary
        }

        Button {
            id: downloadButton
            objectName: "downloadButton"
            Layout.alignment: Qt.AlignHCenter
            focus: true
            enabled: !root.checking && root.downloadOffered
            highlighted: true
            font: Theme.headline
            leftPadding: 18
            rightPadding: 18
            topPadding: 9
            bottomPadding: 9
            contentItem: Row {
                spacing: 7
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "arrow.down.circle"
                    size: 16
                    color: downloadTitle.color
                }
                Label {
                    id: downloadTitle
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Download Update"
                    font: Theme.headline
                    color: downloadButton.enabled ? "white" : Theme.disabledText
                }
            }
            // While the updater looks, and once there is nothing to download, a flat face on
            // which the title stays readable.
            background: Rectangle {
                radius: 7
                color: !downloadButton.enabled ? Theme.disabledFace
                     : downloadButton.down ? Qt.darker(Theme.accentFill, 1.15) : Theme.accentFill
                border.width: downloadButton.visualFocus ? 2 : downloadButton.enabled ? 0 : 1
                border.color: downloadButton.visualFocus ? Qt.lighter(Theme.accentFill, 1.5) : Theme.buttonFrame
            }
            onClicked: root.downloadTapped()
        }

        Label {
            objectName: "downloadMessage"
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            visible: root.downloadMessage.length > 0
            text: root.downloadMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.body
            color: Theme.primary
        }

        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            text: "Vellumtide cannot process emails until you update to a supported version."
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.caption
            color: Theme.secondary
        }

        Item { Layout.fillHeight: true }

        Label {
            objectName: "versionText"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            text: "Current version: " + root.currentVersion
            textFormat: Text.PlainText
            font: Theme.caption2
            color: Theme.tertiary
        }
    }

    // Return (and Enter) press the button, wherever the focus is.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: downloadButton.enabled
        onActivated: root.downloadTapped()
    }
}
