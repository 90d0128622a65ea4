import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// Asks for a name and an e-mail address and starts the enrolment. It shows while the view
// model's showEnrollmentSheet is true; its fields start empty each time it opens.
SheetDialog {
    id: root

    required property BetaTesterViewModel viewModel

    width: 420
    height: 380
    padding: 24

    readonly property bool canJoin: nameField.text.length > 0 && emailField.text.length > 0 && !root.viewModel.isLoading

    function join() {
        if (root.canJoin) root.viewModel.enroll(nameField.text, emailField.text);
    }

    onOpened: {
        nameField.text = "";
        emailField.text = "";
        nameField.forceActiveFocus();
    }
    onClosed: root.viewModel.showEnrollmentSheet = false

    Connections {
        target: root.viewModel
        function onChanged() {
            if (root.viewModel.showEnrollmentSheet && !root.visible) root.open();
            else if (!root.viewModel.showEnrollmentSheet && root.visible) root.close();
        }
    }

    contentItem: ColumnLayout {
        spacing: 16

        Label {
            text: "Join Beta Tester Program"
            font.family: Theme.title2.family
            font.pixelSize: Theme.title2.pixelSize
            font.weight: Font.DemiBold
            color: Theme.primary
        }
        Label {
            Layout.fillWidth: true
            text: "Help improve Vellumtide by sharing your feedback on new features."
            wrapMode: Text.Wrap
            font: Theme.body
            color: Theme.secondary
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 6

            Symbol {
                Layout.alignment: Qt.AlignTop
                name: "lock.shield"
                size: 14
                color: Theme.green
            }
            Label {
                Layout.fillWidth: true
                text: "Your email will only be used for Vellumtide-related communication. You can unenroll anytime."
                wrapMode: Text.Wrap
                font: Theme.caption
                color: Theme.secondary
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label { text: "Name"; font: Theme.caption; color: Theme.secondary }
                InputField {
                    id: nameField
                    objectName: "nameField"
                    Layout.fillWidth: true
                    placeholderText: "Your name"
                    font: Theme.body
                    onAccepted: root.join()
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label { text: "Email"; font: Theme.caption; color: Theme.secondary }
                InputField {
                    id: emailField
                    objectName: "emailField"
                    Layout.fillWidth: true
                    placeholderText: "you@example.com"
                    font: Theme.body
                    inputMethodHints: Qt.ImhEmailCharactersOnly
                    onAccepted: root.join()
                }
            }
        }

        Label {
            objectName: "enrollmentError"
            visible: root.viewModel.hasError
            Layout.fillWidth: true
            text: root.viewModel.errorMessage
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.caption
            color: Theme.red
        }

        Item { Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true

            PushButton {
                objectName: "cancelButton"
                Layout.preferredHeight: joinButton.implicitHeight
                text: "Cancel"
                onClicked: root.close()
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                id: joinButton
                objectName: "joinButton"
                text: "Join Program"
                enabled: root.canJoin
                onClicked: root.join()
            }
        }
    }
}
