import QtQuick
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The model's decision under a message: its reasoning (plain text) and an Archive or Keep badge.
Rectangle {
    id: panel

    required property var row

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 16
    radius: 6
    color: Qt.rgba(Theme.purple.r, Theme.purple.g, Theme.purple.b, 0.05)

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 8
        spacing: 3
        WizardText {
            text: panel.row.reasoning
            style: Theme.caption2
            color: Theme.secondary
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 4
            Symbol {
                name: panel.row.shouldArchive ? "archivebox" : "tray"
                size: 9
                color: panel.row.shouldArchive ? Theme.orange : Theme.green
            }
            WizardText {
                text: panel.row.shouldArchive ? "Archive" : "Keep in inbox"
                style: Theme.caption2
                medium: true
                color: panel.row.shouldArchive ? Theme.orange : Theme.green
            }
        }
    }
}
