import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The model download screen: the two variant cards and the memory line, then the download's
// state (preparing, progress, ready, failed) and the one button that fits it.
Item {
    id: root

    required property OnboardingCoordinator coordinator

    ModelDownloadController {
        id: controller
        coordinator: root.coordinator
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 40
        spacing: 24

        Item { Layout.fillHeight: true }

        ColumnLayout {
            spacing: 16
            Layout.fillWidth: true
            Symbol {
                name: "arrow.down.circle"
                size: 64
                color: Theme.blue
                Layout.alignment: Qt.AlignHCenter
            }
            WizardTitle {
                objectName: "downloadTitle"
                text: controller.title
                Layout.fillWidth: true
            }
            WizardText {
                text: "Vellumtide uses a local AI model that analyzes your emails privately on your device. No data leaves your computer."
                color: Theme.secondary
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }

        WizardText {
            visible: controller.showCards
            text: controller.memoryLine
            style: Theme.subheadline
            color: Theme.secondary
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }

        RowLayout {
            visible: controller.showCards
            spacing: 12
            // Only as tall as the taller card, which both cards then fill.
            Layout.fillHeight: false
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.fillWidth: true
            Repeater {
                model: controller.variants
                delegate: AbstractButton {
                    id: card
                    required property var modelData
                    readonly property bool selected: controller.selectedVariant === modelData.raw
                    objectName: "card-" + modelData.raw
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    implicitHeight: cardContent.implicitHeight + 32
                    onClicked: controller.selectVariant(modelData.raw)
                    Keys.onReturnPressed: clicked()
                    background: Rectangle {
                        radius: 10
                        // The selected card is tinted over the card's own ground, not the
                        // window's: its small captions keep the contrast they have on a card.
                        color: card.selected ? Qt.tint(Theme.controlBackground,
                                                       Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.08))
                                             : Theme.controlBackground
                        border.width: card.selected ? 2 : 1
                        border.color: card.selected ? Theme.accent : Theme.separator
                    }
                    contentItem: Item {
                        ColumnLayout {
                            id: cardContent
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.margins: 16
                            spacing: 8
                            Rectangle {
                                Layout.alignment: Qt.AlignHCenter
                                visible: card.modelData.recommended
                                implicitWidth: badge.implicitWidth + 16
                                implicitHeight: badge.implicitHeight + 4
                                radius: 4
                                color: Theme.accentFill
                                WizardText {
                                    id: badge
                                    anchors.centerIn: parent
                                    text: "Recommended"
                                    style: Theme.caption2
                                    semibold: true
                                    color: "white"
                                }
                            }
                            // Keeps both cards' lines level when only one has a badge.
                            Item {
                                visible: !card.modelData.recommended
                                implicitHeight: badge.implicitHeight + 4
                            }
                            WizardText {
                                text: card.modelData.name
                                style: Theme.system(14)
                                semibold: true
                                horizontalAlignment: Text.AlignHCenter
                                Layout.fillWidth: true
                            }
                            WizardText {
                                text: card.modelData.subtitle
                                style: Theme.caption
                                color: Theme.secondary
                                horizontalAlignment: Text.AlignHCenter
                                Layout.fillWidth: true
                            }
                            WizardText {
                                text: card.modelData.diskText
                                style: Theme.caption2
                                color: Theme.tertiary
                                horizontalAlignment: Text.AlignHCenter
                                Layout.fillWidth: true
                            }
                            WizardText {
                                text: card.modelData.memoryText
                                style: Theme.caption2
                                color: Theme.tertiary
                                horizontalAlignment: Text.AlignHCenter
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
        }

        // The status area.
        Item {
            Layout.fillWidth: true
            implicitHeight: statusArea.implicitHeight
            visible: controller.statusArea !== "none"
            ColumnLayout {
                id: statusArea
                width: parent.width
                spacing: 8

                Rectangle {
                    visible: controller.statusArea === "warning"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 400
                    Layout.fillWidth: true
                    implicitHeight: warningRow.implicitHeight + 20
                    radius: 8
                    color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.08)
                    RowLayout {
                        id: warningRow
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 6
                        Symbol {
                            name: "exclamationmark.triangle.fill"
                            size: 14
                            color: Theme.orange
                            Layout.alignment: Qt.AlignTop
                        }
                        WizardText {
                            objectName: "memoryWarning"
                            text: controller.memoryWarning
                            style: Theme.caption
                            color: Theme.secondary
                            Layout.fillWidth: true
                        }
                    }
                }

                RowLayout {
                    visible: controller.statusArea === "preparing"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    BusyIndicator {
                        running: parent.visible
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                    }
                    WizardText {
                        text: "Preparing download\u2026"
                        style: Theme.subheadline
                        color: Theme.secondary
                    }
                }

                ColumnLayout {
                    visible: controller.statusArea === "progress"
                    Layout.fillWidth: true
                    spacing: 8
                    ProgressTrack {
                        objectName: "downloadProgress"
                        value: controller.progress
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 300
                    }
                    WizardText {
                        objectName: "percentText"
                        text: controller.percentText
                        style: Theme.subheadline
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                    WizardText {
                        text: "The download will continue in the background. You can proceed to the next step."
                        style: Theme.caption
                        color: Theme.tertiary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                }

                RowLayout {
                    visible: controller.statusArea === "ready"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    Symbol { name: "checkmark.circle.fill"; size: 16; color: Theme.green }
                    WizardText { text: "Model ready"; style: Theme.subheadline; color: Theme.green }
                }

                ColumnLayout {
                    visible: controller.statusArea === "failed"
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 8
                        Symbol { name: "exclamationmark.triangle.fill"; size: 16; color: Theme.orange }
                        WizardText { text: controller.failureTitle; style: Theme.subheadline; color: Theme.orange }
                    }
                    ExpandableText {
                        objectName: "failureMessage"
                        text: controller.failureMessage
                        style: Theme.caption
                        color: Theme.secondary
                        lines: 2
                        horizontalAlignment: Text.AlignHCenter
                        Layout.fillWidth: true
                    }
                    WizardText {
                        visible: controller.supportLine.length > 0
                        text: controller.supportLine
                        style: Theme.caption
                        color: Theme.tertiary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.topMargin: 2
                        Layout.fillWidth: true
                    }
                }
            }
        }

        ColumnLayout {
            visible: controller.button !== "none"
            spacing: 8
            Layout.alignment: Qt.AlignHCenter
            WizardButton {
                objectName: "downloadButton"
                visible: controller.button === "download"
                text: controller.downloadButtonLabel
                symbol: "arrow.down.circle"
                minimumWidth: 220
                Layout.alignment: Qt.AlignHCenter
                onClicked: controller.download()
            }
            WizardText {
                visible: controller.button === "download"
                text: "You can change this later in Settings"
                style: Theme.caption
                color: Theme.tertiary
                Layout.alignment: Qt.AlignHCenter
            }
            WizardButton {
                objectName: "continueButton"
                visible: controller.button === "continue"
                text: "Continue"
                Layout.alignment: Qt.AlignHCenter
                onClicked: controller.continueToNextStep()
            }
            WizardButton {
                objectName: "retryButton"
                visible: controller.button === "retry"
                text: "Retry Download"
                symbol: "arrow.clockwise"
                Layout.alignment: Qt.AlignHCenter
                onClicked: controller.retry()
            }
        }

        Item { Layout.fillHeight: true }
    }
}
