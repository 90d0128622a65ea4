import QtQuick
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// One message of the trial: sender and age, subject, snippet, on a card outlined in the accent
// colour while `highlighted`. Everything shown here comes from the mailbox: plain text only.
Item {
    id: card

    required property var row
    property bool highlighted: false

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 20

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.bottomMargin: -1
        radius: 8
        color: "black"
        opacity: 0.08
    }
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.controlBackground
        border.width: card.highlighted ? 2 : 0
        border.color: Theme.accent
    }
    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 10
        spacing: 4
        RowLayout {
            spacing: 6
            Layout.fillWidth: true
            WizardText {
                text: card.row.sender
                style: Theme.subheadline
                semibold: true
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            WizardText {
                visible: card.row.time.length > 0
                text: card.row.time
                style: Theme.caption2
                // Small text: the secondary colour keeps it readable (4.5:1) on the card.
                color: Theme.secondary
                wrapMode: Text.NoWrap
            }
        }
        WizardText {
            text: card.row.subject
            style: Theme.caption
            medium: true
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
        }
        WizardText {
            visible: card.row.snippet.length > 0
            text: card.row.snippet
            style: Theme.caption2
            color: Theme.secondary
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
        }
    }
}
