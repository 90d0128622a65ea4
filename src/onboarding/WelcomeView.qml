import QtQuick
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The first screen: a staged reveal of the icon, the title, the promise, the four points, the
// sentence about what comes next and the button that leads there.
Item {
    id: root

    required property OnboardingCoordinator coordinator

    WelcomeController {
        id: controller
        coordinator: root.coordinator
    }

    component Stage: Item {
        required property int stage
        visible: controller.visibleStep >= stage
        opacity: visible ? 1 : 0
        Behavior on opacity { EaseInOut { duration: Motion.welcomeStage } }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 40
        spacing: 24

        Item { Layout.fillHeight: true }

        Stage {
            stage: 1
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 96
            implicitHeight: 96
            AppIcon { size: 96 }
        }
        Stage {
            stage: 2
            Layout.fillWidth: true
            implicitHeight: title.implicitHeight
            WizardTitle {
                id: title
                width: parent.width
                text: "Welcome to Vellumtide"
                size: 36
            }
        }
        Stage {
            stage: 3
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(420, parent.width)
            implicitHeight: promise.implicitHeight
            WizardText {
                id: promise
                width: parent.width
                text: "Vellumtide cleans your inbox using a local AI.\nNone of the email noise, all of the privacy & control."
                style: Theme.title3
                color: Theme.secondary
                horizontalAlignment: Text.AlignHCenter
            }
        }
        Stage {
            stage: 4
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight
            Rectangle {
                id: card
                width: parent.width
                implicitHeight: points.implicitHeight + 40
                radius: 12
                color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.10)
                ColumnLayout {
                    id: points
                    anchors.fill: parent
                    anchors.margins: 20
                    spacing: 14
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "envelope.arrow.triangle.branch"; iconColor: Theme.blue
                        title: "Works with any email provider and app"
                        detail: "Gmail, Outlook, and more"
                    }
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "archivebox"; iconColor: Theme.orange
                        title: "Automatically archives email noise"
                        detail: "Newsletters, notifications, updates"
                    }
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "slider.horizontal.3"; iconColor: Theme.purple
                        title: "Fully customizable filtering"
                        detail: "Tell the AI which emails you want to see"
                    }
                    BulletRow {
                        Layout.fillWidth: true
                        icon: "lock.shield"; iconColor: Theme.green
                        title: "Your emails never leave your computer"
                        detail: "All AI processing happens on-device"
                    }
                }
            }
        }
        Stage {
            stage: 5
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(400, parent.width)
            implicitHeight: sentence.implicitHeight
            WizardText {
                id: sentence
                objectName: "welcomeSentence"
                width: parent.width
                text: controller.sentence
                style: Theme.callout
                color: Theme.secondary
                horizontalAlignment: Text.AlignHCenter
            }
        }

        Item { Layout.fillHeight: true }

        Stage {
            stage: 6
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: button.implicitWidth
            implicitHeight: button.implicitHeight
            WizardButton {
                id: button
                objectName: "welcomeButton"
                text: controller.buttonLabel
                minimumWidth: 200
                focus: visible
                onClicked: controller.proceed()
            }
        }

        Item { Layout.fillHeight: true }
    }
}
