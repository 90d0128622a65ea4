import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui

// How to write good filtering rules: four tips and an example.
ColumnLayout {
    id: root

    width: 320
    spacing: 12

    Label {
        text: "Writing Effective Rules"
        font: Theme.headline
        color: Theme.primary
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8

        Repeater {
            model: [
                {title: "Be specific", text: "Describe exact email types you want archived or kept."},
                {title: "Archive examples", text: "Newsletters, promotional emails, social media notifications, automated alerts."},
                {title: "Keep examples", text: "Emails from coworkers, clients, family, or containing specific keywords."},
                {title: "Use natural language", text: "Write as if explaining to a person, not giving commands."}
            ]

            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 2

                Label {
                    text: "\u2022 " + modelData.title
                    font.family: Theme.subheadline.family
                    font.pixelSize: Theme.subheadline.pixelSize
                    font.weight: Font.Medium
                    color: Theme.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: modelData.text
                    wrapMode: Text.Wrap
                    font: Theme.caption
                    color: Theme.secondary
                }
            }
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.separator
    }

    Label {
        text: "Example rule:"
        font.family: Theme.subheadline.family
        font.pixelSize: Theme.subheadline.pixelSize
        font.weight: Font.Medium
        color: Theme.primary
    }

    Label {
        objectName: "exampleRule"
        Layout.fillWidth: true
        text: "\"Archive newsletters and promotional emails. Keep all emails from my team members and anything marked urgent.\""
        wrapMode: Text.Wrap
        font.family: Theme.caption.family
        font.pixelSize: Theme.caption.pixelSize
        font.italic: true
        color: Theme.secondary
    }
}
