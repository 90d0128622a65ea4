import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui

// One processing-log entry: time, sender, subject and the decision's badge on one line; a click
// shows or hides the full sender and the model's reasoning (or the error) below it.
Column {
    id: root

    // A row of ProcessingLogViewModel.dayRows.
    required property var entry
    required property bool isExpanded
    signal tapped()

    readonly property color badgeColor: root.entry.badge === "error" ? Theme.red
                                      : root.entry.badge === "archived" ? Theme.orange : Theme.green

    Accessible.role: Accessible.ListItem
    Accessible.name: root.entry.senderName + ", " + root.entry.subject + ", " + root.entry.badgeLabel

    Item {
        objectName: "summary"
        width: root.width
        height: summary.implicitHeight + 16

        // The accent tint of the open row.
        Rectangle {
            anchors.fill: parent
            color: Theme.accent
            opacity: root.isExpanded ? 0.1 : 0
            Behavior on opacity { EaseInOut { duration: Motion.rowExpansion } }
        }

        RowLayout {
            id: summary
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 0

            Label {
                Layout.preferredWidth: 80
                text: root.entry.timeText
                font: Theme.subheadline
                color: Theme.secondary
            }
            Label {
                Layout.preferredWidth: 140
                Layout.maximumWidth: 140
                rightPadding: 8
                text: root.entry.senderName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.callout
                color: Theme.primary
            }
            Label {
                Layout.fillWidth: true
                rightPadding: 8
                text: root.entry.subject
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.callout
                color: Theme.secondary
            }
            Item {
                Layout.preferredWidth: 60
                implicitHeight: 20

                Symbol {
                    id: badge
                    objectName: "decisionBadge"
                    anchors.centerIn: parent
                    name: root.entry.badgeSymbol
                    size: 12
                    color: root.badgeColor
                    accessibilityLabel: root.entry.badgeLabel
                }
                HoverHandler { id: badgeHover }
                ToolTip.visible: badgeHover.hovered
                ToolTip.text: root.entry.badgeTooltip
                ToolTip.delay: 500
            }
        }

        TapHandler {
            onTapped: root.tapped()
        }
    }

    // Opens and closes with the row.
    Reveal {
        width: root.width
        shown: root.isExpanded
        duration: Motion.rowExpansion

        Rectangle {
            objectName: "entryDetails"
            implicitHeight: details.implicitHeight + 16
            color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.1)

            Column {
                id: details
                x: 12
                y: 8
                width: parent.width - 24
                spacing: 6

                // The whole address as stored, over as many lines as it needs.
                Label {
                    objectName: "detailSender"
                    width: parent.width
                    text: root.entry.sender
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    font: Theme.subheadline
                    color: Theme.secondary
                }
                Label {
                    objectName: "detailText"
                    width: parent.width
                    text: root.entry.detailText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: Theme.subheadline.family
                    font.pixelSize: Theme.subheadline.pixelSize
                    font.italic: root.entry.detailStyle === "missing"
                    color: root.entry.detailStyle === "error" ? Theme.red
                         : root.entry.detailStyle === "missing" ? Theme.secondary : Theme.primary
                }
            }
        }
    }
}
