import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The live trial: the three newest messages, revealed one by one, sent to the local model,
// shown with its decisions and checkboxes, and the ticked ones moved to the archive.
Item {
    id: root

    required property OnboardingCoordinator coordinator

    InboxCleanupController {
        id: controller
        coordinator: root.coordinator
    }

    readonly property string phase: controller.phase

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        ColumnLayout {
            id: page
            width: scroll.availableWidth
            height: Math.max(implicitHeight, scroll.availableHeight)
            spacing: 0

            Item { Layout.fillHeight: true; Layout.minimumHeight: 24 }

            // Header.
            ColumnLayout {
                visible: controller.showsHeader
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Layout.fillWidth: true
                WizardTitle {
                    text: "Let's see Vellumtide in action"
                    Layout.fillWidth: true
                }
                WizardText {
                    objectName: "trialSubtitle"
                    visible: text.length > 0
                    text: controller.subtitle
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 420
                    Layout.fillWidth: true
                }
            }

            // Phase content. (Centred: a layout none of whose items grows is only as wide as they are.)
            ColumnLayout {
                spacing: 6
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Layout.fillWidth: true

                BusyIndicator {
                    visible: root.phase === "loading"
                    running: visible
                    Layout.topMargin: 40
                    Layout.alignment: Qt.AlignHCenter
                }
                Symbol {
                    objectName: "errorSymbol"
                    visible: root.phase === "error"
                    name: controller.errorSymbol
                    size: 48
                    color: controller.errorTone === "orange" ? Theme.orange : Theme.secondary
                    Layout.topMargin: 20
                    Layout.alignment: Qt.AlignHCenter
                }

                Repeater {
                    model: ["list", "classifying", "results", "archiving"].indexOf(root.phase) >= 0 ? controller.emailCount : 0
                    delegate: ColumnLayout {
                        id: entry
                        required property int index
                        readonly property var row: controller.rows[index] || ({})
                        readonly property bool candidate: row.isCandidate === true
                        readonly property bool shown: root.phase !== "list" || row.visible === true
                        spacing: 0
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 420
                        Layout.fillWidth: true
                        visible: shown
                        // An unticked or moving row is not faded: its small texts stay readable,
                        // and its tick and its card's highlight tell its state.
                        opacity: shown ? 1 : 0
                        // Rows come in as they are revealed; ticking and unticking is quicker.
                        Behavior on opacity {
                            EaseInOut { duration: root.phase === "results" ? Motion.trialTick : Motion.trialReveal }
                        }
                        transform: Translate {
                            y: entry.shown ? 0 : -12
                            Behavior on y { EaseInOut { duration: Motion.trialReveal } }
                        }

                        // Every card is as wide as the column; a checkbox stands beside its card,
                        // in the margin, so that ticking does not narrow the card.
                        EmailCard {
                            id: card
                            objectName: "emailCard-" + entry.row.uid
                            row: entry.row
                            highlighted: (root.phase === "results" || root.phase === "archiving") && entry.row.isSelected === true
                            Layout.fillWidth: true
                            AbstractButton {
                                id: checkbox
                                objectName: "checkbox-" + entry.row.uid
                                visible: root.phase === "results" && entry.candidate
                                x: card.width + 8
                                anchors.verticalCenter: parent.verticalCenter
                                implicitWidth: 22
                                implicitHeight: 22
                                Accessible.role: Accessible.CheckBox
                                Accessible.checked: entry.row.isSelected === true
                                Accessible.name: entry.row.subject || ""
                                onClicked: controller.toggle(entry.row.uid)
                                Keys.onSpacePressed: clicked()
                                contentItem: Symbol {
                                    name: entry.row.isSelected ? "checkmark.circle.fill" : "circle"
                                    size: 18
                                    color: entry.row.isSelected ? Theme.accent : Theme.secondary
                                }
                                background: Item {}
                            }
                        }
                        // A decision comes down under its message as it fades in.
                        Reveal {
                            shown: root.phase !== "list" && entry.row.hasDecision === true
                            slide: true
                            duration: Motion.trialDecision
                            Layout.fillWidth: true
                            DecisionPanel { row: entry.row }
                        }
                        RowLayout {
                            visible: root.phase === "classifying" && entry.row.analyzing === true
                            spacing: 8
                            Layout.topMargin: 4
                            Layout.bottomMargin: 4
                            Layout.alignment: Qt.AlignHCenter
                            BusyIndicator {
                                running: parent.visible
                                padding: 0
                                Layout.preferredWidth: 16
                                Layout.preferredHeight: 16
                            }
                            WizardText { text: "Analyzing\u2026"; style: Theme.caption2; color: Theme.secondary }
                        }
                    }
                }

                WizardText {
                    visible: root.phase === "list" && controller.showBottomContent
                    opacity: visible ? 1 : 0
                    Behavior on opacity { EaseInOut { duration: Motion.trialReveal } }
                    text: "These emails will be sent to the local AI model together with the prompt you previously configured. Let's try that now."
                    style: Theme.callout
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.topMargin: 10
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 400
                    Layout.fillWidth: true
                }
                WizardText {
                    objectName: "resultsHint"
                    visible: root.phase === "results" && text.length > 0
                    text: controller.resultsHint
                    style: Theme.callout
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.topMargin: 10
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 400
                    Layout.fillWidth: true
                }
                RowLayout {
                    visible: root.phase === "archiving"
                    spacing: 8
                    Layout.topMargin: 8
                    Layout.alignment: Qt.AlignHCenter
                    BusyIndicator {
                        running: parent.visible
                        padding: 0
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                    }
                    WizardText { text: "Moving to archive\u2026"; style: Theme.callout; color: Theme.secondary }
                }

                // Archived.
                ColumnLayout {
                    visible: root.phase === "archived"
                    spacing: 16
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    Item {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 56
                        implicitHeight: 56
                        Symbol {
                            anchors.centerIn: parent
                            name: controller.archiveSucceeded ? "envelope.open" : "exclamationmark.triangle"
                            size: 48
                            color: controller.archiveSucceeded ? Theme.accent : Theme.orange
                        }
                        // Over the envelope's corner: a check mark when every email moved, a
                        // warning when some stayed behind.
                        Rectangle {
                            visible: controller.archivedMark !== "none"
                            x: parent.width - width + 4
                            y: parent.height - height + 4
                            width: 24
                            height: 24
                            radius: 12
                            color: Theme.windowBackground
                            Symbol {
                                objectName: "archivedMark"
                                anchors.centerIn: parent
                                name: controller.archivedMark === "success" ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                                size: 20
                                color: controller.archivedMark === "success" ? Theme.green : Theme.orange
                            }
                        }
                    }
                    WizardTitle {
                        objectName: "archivedTitle"
                        text: controller.archivedTitle
                        Layout.fillWidth: true
                    }
                    WizardText {
                        objectName: "archiveNote"
                        visible: text.length > 0
                        text: controller.archiveNote
                        color: controller.archiveSucceeded ? Theme.primary : Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 400
                        Layout.fillWidth: true
                    }
                    WizardText {
                        visible: controller.archiveSucceeded
                        text: "Open your email app to see the changes. Archived emails are never deleted and can be found anytime."
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 400
                        Layout.fillWidth: true
                    }
                    WizardText {
                        visible: controller.archiveSucceeded
                        text: "Vellumtide will now monitor your inbox automatically and analyze every new email coming in, keeping your inbox clean. You can review the reasoning anytime in the activity log."
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 400
                        Layout.fillWidth: true
                    }
                }
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: 12 }

            // Bottom area.
            ColumnLayout {
                spacing: 12
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                Layout.fillWidth: true

                // list: the send-to-model area.
                ColumnLayout {
                    visible: root.phase === "list" && controller.showBottomContent
                    opacity: visible ? 1 : 0
                    Behavior on opacity { EaseInOut { duration: Motion.trialReveal } }
                    spacing: 12
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    WizardButton {
                        objectName: "sendButton"
                        text: controller.sendButtonTitle
                        symbol: "sparkles"
                        minimumWidth: 200
                        enabled: controller.modelReady
                        cornerRadius: controller.modelReady ? 7 : height / 2
                        fill: controller.sendProgress
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: controller.sendToModel()
                    }
                    WizardText {
                        visible: !controller.modelReady
                        text: controller.modelNotReadyNote
                        style: Theme.caption
                        color: Theme.secondary
                        horizontalAlignment: Text.AlignHCenter
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 400
                        Layout.fillWidth: true
                    }
                    LinkButton {
                        objectName: "skipButton"
                        text: "Skip"
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: controller.skip()
                    }
                }

                // results with something selected: archive, skip, the safety note.
                ColumnLayout {
                    visible: root.phase === "results" && controller.selectedCount > 0
                    spacing: 12
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    WizardButton {
                        objectName: "archiveButton"
                        text: "Archive selected emails"
                        symbol: "archivebox"
                        minimumWidth: 200
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: controller.archiveSelected()
                    }
                    LinkButton {
                        text: "Skip"
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: controller.skip()
                    }
                    Rectangle {
                        Layout.topMargin: 4
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 420
                        Layout.fillWidth: true
                        implicitHeight: safety.implicitHeight + 24
                        radius: 8
                        color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.06)
                        RowLayout {
                            id: safety
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 8
                            Symbol {
                                name: "shield.checkered"
                                size: 14
                                color: Theme.green
                                Layout.topMargin: 2
                                Layout.alignment: Qt.AlignTop
                            }
                            WizardText {
                                text: "No email will ever be deleted. Archived emails stay in your mailbox and can be found anytime. You can review all decisions in the Activity tab."
                                style: Theme.caption
                                color: Theme.secondary
                                Layout.fillWidth: true
                            }
                        }
                    }
                }

                // archived (something moved): close.
                ColumnLayout {
                    visible: root.phase === "archived" && controller.archiveSucceeded
                    spacing: 8
                    Layout.alignment: Qt.AlignHCenter
                    WizardButton {
                        objectName: "closeWindowButton"
                        text: "Close this window"
                        minimumWidth: 200
                        Layout.alignment: Qt.AlignHCenter
                        onClicked: controller.closeWindow()
                    }
                    WizardText {
                        text: "Vellumtide remains in your tray"
                        style: Theme.caption
                        color: Theme.secondary
                        Layout.alignment: Qt.AlignHCenter
                    }
                }

                // error, results with nothing selected, nothing archived: on to the last screen.
                WizardButton {
                    objectName: "trialContinueButton"
                    visible: root.phase === "error"
                             || (root.phase === "results" && controller.selectedCount === 0)
                             || (root.phase === "archived" && !controller.archiveSucceeded)
                    text: "Continue"
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.skip()
                }
            }

            Item { Layout.fillHeight: true; Layout.minimumHeight: 24 }
        }
    }
}
