import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// The general preferences, one row each: launch at login, automatic updates, the tray's count
// badge, analytics (with what is collected), the beta programme, the quit confirmation once it
// was turned off; feedback and the setup guide at the foot.
Item {
    id: root

    required property AppHandle app

    GeneralTabViewModel {
        id: general
        objectName: "generalTabViewModel"
        app: root.app
    }
    BetaTesterViewModel {
        id: beta
        objectName: "betaTesterViewModel"
        app: root.app
    }
    AnalyticsOptOutViewModel {
        id: analytics
        objectName: "analyticsOptOutViewModel"
        app: root.app
    }

    // The tab is made anew each time it is shown: this is its appearance.
    Component.onCompleted: {
        beta.loadState();
        analytics.loadState();
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 0

        SettingRow {
            label: "Launch Vellumtide at login"
            SettingSwitch {
                objectName: "launchAtLoginSwitch"
                value: general.launchAtLogin
                Accessible.name: "Launch Vellumtide at login"
                onRequested: on => general.launchAtLogin = on
            }
        }
        InsetDivider {}
        SettingRow {
            objectName: "automaticUpdatesRow"
            label: "Automatically install updates"
            enabled: general.automaticInstallAvailable
            SettingSwitch {
                objectName: "automaticUpdatesSwitch"
                value: general.automaticInstallAvailable && general.automaticInstallEnabled
                Accessible.name: "Automatically install updates"
                onRequested: on => general.automaticInstallEnabled = on
            }
        }
        Caption {
            objectName: "automaticUpdatesCaption"
            text: general.automaticUpdatesCaption
        }
        InsetDivider {}
        SettingRow {
            label: "Show count of archived emails in tray"
            SettingSwitch {
                objectName: "countSwitch"
                value: general.counterEnabled
                enabled: general.hasCounter
                Accessible.name: "Show count of archived emails in tray"
                onRequested: on => general.counterEnabled = on
            }
        }
        InsetDivider {}
        SettingRow {
            label: "Share anonymized product analytics"
            info: Component {
                AbstractButton {
                    id: infoButton
                    objectName: "analyticsInfoButton"
                    implicitWidth: 16
                    implicitHeight: 16
                    Accessible.name: "What we collect"
                    contentItem: Symbol {
                        name: "questionmark.circle"
                        size: 12
                        color: Theme.secondary
                    }
                    onClicked: analyticsPopover.show(infoButton)
                }
            }
            SettingSwitch {
                objectName: "analyticsSwitch"
                value: analytics.isEnabled
                enabled: !beta.isEnrolled
                Accessible.name: "Share anonymized product analytics"
                onRequested: on => analytics.setEnabled(on)
            }
        }
        Caption {
            objectName: "analyticsRequiredCaption"
            visible: beta.isEnrolled
            text: "Analytics required for beta testers."
        }
        InsetDivider {}
        SettingRow {
            label: "Join Beta Tester Program"
            SettingSwitch {
                objectName: "betaSwitch"
                value: beta.isEnrolled
                Accessible.name: "Join Beta Tester Program"
                onRequested: on => {
                    if (on) beta.showEnrollmentSheet = true;
                    else beta.unenroll();
                }
            }
        }
        Caption {
            objectName: "enrolledCaption"
            visible: beta.isEnrolled
            text: "Enrolled as " + beta.enrolledDisplayText
        }
        InsetDivider { visible: general.skipQuitConfirmation }
        SettingRow {
            objectName: "quitConfirmationRow"
            visible: general.skipQuitConfirmation
            label: "Show quit confirmation dialog"
            PushButton {
                objectName: "resetQuitConfirmationButton"
                text: "Reset"
                small: true
                onClicked: general.resetQuitConfirmation()
            }
        }

        Item { Layout.fillHeight: true }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 12
            Layout.bottomMargin: 12

            PushButton {
                objectName: "feedbackButton"
                text: "Give Feedback / Report Bug\u2026"
                enabled: general.feedbackFormAvailable
                small: true
                onClicked: general.openFeedbackForm()
            }
            Item { Layout.fillWidth: true }
            PushButton {
                objectName: "setupGuideButton"
                text: "Run Setup Guide Again"
                small: true
                onClicked: {
                    general.rerunSetupGuide();
                    const window = root.Window.window;
                    if (window) window.close();
                }
            }
        }
    }

    InfoPopover {
        id: analyticsPopover
        objectName: "analyticsPopover"
        width: 300 + 2 * padding
        contentItem: ColumnLayout {
            spacing: 8
            Label {
                text: "What we collect"
                font: Theme.headline
                color: Theme.primary
            }
            Label {
                Layout.fillWidth: true
                text: "We currently don't track anything. If you opt in, we may collect anonymous usage data in the future to help improve Vellumtide \u2014 things like how many emails are processed and which features are used."
                wrapMode: Text.Wrap
                font: Theme.caption
                color: Theme.secondary
            }
            Label {
                Layout.fillWidth: true
                text: "We never collect email content, personal information, or anything that identifies you."
                wrapMode: Text.Wrap
                font: Theme.caption
                color: Theme.secondary
            }
        }
    }

    BetaTesterEnrollmentSheet {
        objectName: "enrollmentSheet"
        viewModel: beta
    }

    component SettingRow: Item {
        id: row
        property string label
        // Shown right after the label (an information button).
        property Component info: null
        default property alias control: controlSlot.data
        Layout.fillWidth: true
        implicitHeight: Math.max(rowLabel.implicitHeight, controlSlot.childrenRect.height) + 20

        Row {
            anchors.left: parent.left
            anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Label {
                id: rowLabel
                anchors.verticalCenter: parent.verticalCenter
                text: row.label
                font: Theme.body
                color: row.enabled ? Theme.primary : Theme.tertiary
            }
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                active: row.info !== null
                sourceComponent: row.info
            }
        }
        Item {
            id: controlSlot
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    component InsetDivider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        implicitHeight: 1
        color: Theme.separator
    }

    component Caption: Label {
        Layout.fillWidth: true
        // The enrolment caption carries the name the user gave.
        textFormat: Text.PlainText
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.bottomMargin: 4
        wrapMode: Text.Wrap
        font: Theme.caption
        color: Theme.secondary
    }
}
