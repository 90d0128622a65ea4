import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The last screen: setup is done, the model's download while it runs, what happens next, and
// the button that completes onboarding and closes the window.
Item {
    id: root

    required property OnboardingCoordinator coordinator

    CompletionController {
        id: controller
        coordinator: root.coordinator
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        anchors.bottomMargin: 40
        spacing: 0

        Item { Layout.fillHeight: true }

        ColumnLayout {
            spacing: 16
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: controller.headerSymbolLabel + ". " + controller.headerTitle + " " + controller.headerLine
            Symbol {
                objectName: "completionSymbol"
                name: controller.headerSymbol
                size: 72
                color: controller.headerTone === "green" ? Theme.green : controller.headerTone === "orange" ? Theme.orange : Theme.blue
                accessibilityLabel: controller.headerSymbolLabel
                Layout.alignment: Qt.AlignHCenter
            }
            WizardText {
                objectName: "completionTitle"
                text: controller.headerTitle
                style: Theme.system(32)
                bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            WizardText {
                objectName: "completionHeaderLine"
                text: controller.headerLine
                style: Theme.title3
                color: Theme.secondary
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            visible: !controller.isModelReady
            spacing: 8
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.fillWidth: true

            ColumnLayout {
                visible: controller.statusKind === "downloading"
                spacing: 12
                Layout.fillWidth: true
                RowLayout {
                    spacing: 8
                    Layout.alignment: Qt.AlignHCenter
                    ProgressBar {
                        from: 0
                        to: 1
                        value: controller.progress
                        Layout.preferredWidth: 200
                    }
                    WizardText {
                        text: controller.percentText
                        style: Theme.callout
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignRight
                        Layout.preferredWidth: 32
                    }
                }
                WizardText {
                    text: controller.downloadingLine
                    style: Theme.caption
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
            }
            ColumnLayout {
                visible: controller.statusKind === "failed"
                spacing: 6
                Layout.fillWidth: true
                RowLayout {
                    spacing: 6
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: parent.width
                    Symbol {
                        name: "exclamationmark.triangle.fill"
                        size: 12
                        color: Theme.orange
                        Layout.alignment: Qt.AlignTop
                    }
                    ExpandableText {
                        objectName: "completionFailure"
                        text: controller.failureLine
                        style: Theme.caption
                        color: Theme.secondary
                        lines: 2
                        Layout.maximumWidth: 360
                    }
                }
                WizardText {
                    text: "You can retry from Settings later."
                    style: Theme.caption
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
            }
            RowLayout {
                visible: controller.statusKind === "notDownloaded"
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: false
                BusyIndicator {
                    objectName: "preparingSpinner"
                    running: parent.visible
                    padding: 0
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                WizardText {
                    text: "Preparing AI model download\u2026"
                    style: Theme.caption
                    color: Theme.secondary
                }
            }
        }

        Rectangle {
            Layout.topMargin: 24
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.maximumWidth: 400
            implicitHeight: next.implicitHeight + 40
            radius: 12
            color: Theme.controlBackground
            ColumnLayout {
                id: next
                anchors.fill: parent
                anchors.margins: 20
                spacing: 16
                WizardText { text: "What happens next:"; style: Theme.headline; Layout.fillWidth: true }
                ColumnLayout {
                    spacing: 12
                    Layout.fillWidth: true
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "envelope.arrow.triangle.branch"; iconColor: Theme.blue
                        iconWidth: 24; iconSize: 18
                        titleStyle: Theme.body; titleMedium: true; detailStyle: Theme.caption
                        title: "Automatically monitors your email accounts"
                        detail: "Vellumtide watches for new emails and triages them automatically"
                    }
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "menubar.rectangle"; iconColor: Theme.green
                        iconWidth: 24; iconSize: 18
                        titleStyle: Theme.body; titleMedium: true; detailStyle: Theme.caption
                        title: "Find Vellumtide in your tray"
                        detail: "Click the icon anytime to see activity and settings"
                    }
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "archivebox"; iconColor: Theme.orange
                        iconWidth: 24; iconSize: 18
                        titleStyle: Theme.body; titleMedium: true; detailStyle: Theme.caption
                        title: "Visibility into archived emails"
                        detail: "See which and how many items have been archived in the tray"
                    }
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "list.bullet.clipboard"; iconColor: Theme.purple
                        iconWidth: 24; iconSize: 18
                        titleStyle: Theme.body; titleMedium: true; detailStyle: Theme.caption
                        title: "Review AI reasoning"
                        detail: "Check the processing log to see why each email was archived"
                    }
                }
            }
        }

        Item { Layout.fillHeight: true }

        WizardButton {
            objectName: "closeButton"
            text: "Close this window"
            minimumWidth: 200
            focus: true
            Accessible.description: "Closes this window. Vellumtide will continue running in the tray."
            Layout.alignment: Qt.AlignHCenter
            onClicked: controller.close()
        }
        WizardText {
            text: "Vellumtide remains in your tray"
            style: Theme.caption
            color: Theme.secondary
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
        }

        Item { Layout.fillHeight: true }
    }
}
