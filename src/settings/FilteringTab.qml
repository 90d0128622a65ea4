import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// The filtering rules: the editor (saved by the view model 0.8 s after the last change), the
// character counter against the limit, the view model's last error, the reset to the default
// rules behind a confirmation, and a popover of advice.
Item {
    id: root

    required property AppHandle app

    PromptViewModel {
        id: viewModel
        objectName: "promptViewModel"
        app: root.app
    }

    readonly property color counterColor: viewModel.isOverLimit ? Theme.red
                                        : viewModel.isLong ? Theme.orange : Theme.secondary

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 6

            Label {
                text: "Your filtering rules"
                font: Theme.headline
                color: Theme.primary
            }
            AbstractButton {
                id: helpButton
                objectName: "helpButton"
                implicitWidth: 18
                implicitHeight: 18
                Accessible.name: "Help"
                contentItem: Symbol {
                    name: "questionmark.circle"
                    size: 16
                    color: Theme.secondary
                }
                onClicked: helpPopover.show(helpButton)
            }
            Item { Layout.fillWidth: true }
        }

        Label {
            Layout.fillWidth: true
            text: "Describe which emails should be archived. Changes are saved automatically."
            wrapMode: Text.Wrap
            font: Theme.caption
            color: Theme.secondary
        }

        ScrollView {
            id: editorFrame
            objectName: "editorFrame"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 200
            clip: true
            readonly property color borderColor: viewModel.isOverLimit ? Theme.red : Theme.separator

            background: Rectangle {
                radius: 6
                color: Theme.controlBackground
                border.width: 1
                border.color: editorFrame.borderColor
            }
            ScrollBar.vertical: OverflowScrollBar {
                objectName: "rulesScrollBar"
                parent: editorFrame
            }

            TextArea {
                id: editor
                objectName: "rulesEditor"
                text: viewModel.preferences
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                padding: 6
                // Room for the scroll bar.
                rightPadding: 18
                font.family: Theme.monospacedFontFamily
                font.pixelSize: Theme.body.pixelSize
                color: Theme.primary
                background: null
                Accessible.name: "Filtering rules"
                onTextChanged: viewModel.preferences = text
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                objectName: "counter"
                text: viewModel.counterText
                font.family: Theme.monospacedFontFamily
                font.pixelSize: Theme.caption.pixelSize
                color: root.counterColor
            }

            Row {
                objectName: "errorLabel"
                visible: viewModel.hasError
                spacing: 4
                Layout.fillWidth: true
                Layout.maximumWidth: 360
                clip: true

                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "xmark.circle.fill"
                    size: 11
                    color: Theme.red
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: viewModel.errorMessage
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.caption
                    color: Theme.red
                }
            }

            Item { Layout.fillWidth: true }

            PushButton {
                objectName: "resetButton"
                text: "Reset to Default"
                font: Theme.callout
                leftPadding: 10
                rightPadding: 10
                topPadding: 3
                bottomPadding: 3
                onClicked: viewModel.showResetConfirmation = true
            }
        }

        Row {
            objectName: "longRulesWarning"
            visible: viewModel.isLong
            spacing: 4

            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "exclamationmark.triangle.fill"
                size: 11
                color: Theme.orange
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: "Large rules may cause slower processing"
                font: Theme.caption
                color: Theme.orange
            }
        }
    }

    InfoPopover {
        id: helpPopover
        objectName: "helpPopover"
        width: 320 + 2 * padding
        contentItem: PromptHelpView {}
    }

    ConfirmationDialog {
        id: resetConfirmation
        objectName: "resetConfirmation"
        shown: viewModel.showResetConfirmation
        title: "Reset to Defaults?"
        message: "This will restore the default filtering rules. Your custom rules will be lost."
        confirmTitle: "Reset"
        destructive: true
        onConfirmed: viewModel.resetToDefaults()
        onClosed: viewModel.showResetConfirmation = false
    }
}
