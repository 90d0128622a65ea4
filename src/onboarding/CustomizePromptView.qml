import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The rules screen: the archiving rules in an editor that starts from the built-in text, kept
// ("Looks Good") or stored ("Save"), or skipped.
Item {
    id: root

    required property OnboardingCoordinator coordinator

    CustomizePromptController {
        id: controller
        coordinator: root.coordinator
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 40
        spacing: 24

        Item { Layout.fillHeight: true }

        ColumnLayout {
            spacing: 12
            Layout.fillWidth: true
            Symbol {
                name: "text.bubble"
                size: 48
                color: Theme.purple
                Layout.alignment: Qt.AlignHCenter
            }
            WizardTitle {
                text: "Your Archiving Rules"
                Layout.fillWidth: true
            }
            WizardText {
                text: "These rules tell Vellumtide which emails to archive and which to keep. The defaults work well for most people \u2014 feel free to tweak them or just move on."
                color: Theme.secondary
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.minimumHeight: 200
            Layout.preferredHeight: 280
            Layout.maximumHeight: 280
            radius: 8
            color: Theme.controlBackground
            border.width: 1
            border.color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.3)
            clip: true
            ScrollView {
                id: scroll
                anchors.fill: parent
                anchors.margins: 1
                ScrollBar.vertical: OverflowScrollBar {
                    objectName: "rulesScrollBar"
                    parent: scroll
                }
                TextArea {
                    id: editor
                    objectName: "rulesEditor"
                    text: controller.promptText
                    onTextChanged: if (text !== controller.promptText) controller.promptText = text
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    font.family: Theme.monospacedFontFamily
                    font.pixelSize: Theme.body.pixelSize
                    color: Theme.primary
                    selectByMouse: true
                    padding: 8
                    // Room for the scroll bar.
                    rightPadding: 20
                    background: null
                }
            }
        }

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            WizardText {
                objectName: "validationMessage"
                visible: controller.validationMessage.length > 0
                text: controller.validationMessage
                style: Theme.caption
                color: Theme.red
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            WizardText {
                text: "You can always change this later in Settings."
                style: Theme.caption
                color: Theme.tertiary
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            spacing: 12
            Layout.alignment: Qt.AlignHCenter
            WizardButton {
                objectName: "rulesPrimaryButton"
                text: controller.primaryLabel
                busy: controller.isSaving
                enabled: controller.canSubmit
                Layout.alignment: Qt.AlignHCenter
                onClicked: controller.submit()
            }
            LinkButton {
                objectName: "rulesSkipButton"
                text: "Skip"
                style: Theme.subheadline
                textColor: Theme.accent
                Accessible.description: "Use the default archiving rules without changes"
                Layout.alignment: Qt.AlignHCenter
                onClicked: controller.skip()
            }
        }

        Item { Layout.fillHeight: true }
    }
}
