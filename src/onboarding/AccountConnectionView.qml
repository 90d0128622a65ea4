import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// The account step: the address, the provider's app-password guide, the password (with the
// manual server settings), then "Account connected". A Google account sent back by the trial
// signs in again instead.
Item {
    id: root

    required property OnboardingCoordinator coordinator

    AccountConnectionController {
        id: controller
        coordinator: root.coordinator
    }
    readonly property var model: controller.model
    readonly property string panel: controller.panel

    component PanelHeader: ColumnLayout {
        property string icon
        property color iconColor: Theme.blue
        property string title
        property string subtitle
        spacing: 12
        Layout.fillWidth: true
        Symbol {
            name: parent.icon
            size: 48
            color: parent.iconColor
            Layout.alignment: Qt.AlignHCenter
        }
        WizardTitle {
            text: parent.title
            Layout.fillWidth: true
        }
        WizardText {
            visible: text.length > 0
            text: parent.subtitle
            color: Theme.secondary
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 40
        spacing: 24

        Item { Layout.fillHeight: true }

        // The panel on show. A change fades the new panel in while the area eases from the old
        // panel's height to the new one's.
        Item {
            id: panelArea
            Layout.fillWidth: true

            readonly property Item current: ({
                email: emailPanel,
                appPasswordGuide: guidePanel,
                connect: passwordPanel,
                googleSignIn: googlePanel,
                success: successPanel
            })[root.panel] || null
            property real fromHeight: 0
            property real blend: 1
            implicitHeight: current ? fromHeight + (current.implicitHeight - fromHeight) * blend : 0

            onCurrentChanged: {
                fromHeight = height;
                panelChange.restart();
            }
            ParallelAnimation {
                id: panelChange
                EaseInOut { target: panelArea; property: "blend"; from: 0; to: 1; duration: Motion.accountPanel }
                EaseInOut { target: panelArea; property: "opacity"; from: 0; to: 1; duration: Motion.accountPanel }
            }

            // The address.
            ColumnLayout {
                id: emailPanel
                visible: root.panel === "email"
                spacing: 24
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                PanelHeader {
                    icon: "envelope.arrow.triangle.branch"
                    title: "Connect Your Email"
                    subtitle: "Vellumtide monitors your inbox via IMAP and archives noise automatically. Enter your email to get started."
                }
                InputField {
                    id: emailField
                    objectName: "emailField"
                    placeholderText: "Email address"
                    text: root.model ? root.model.email : ""
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    focus: root.panel === "email"
                    font: Theme.body
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 320
                    onTextEdited: {
                        root.model.email = text;
                        controller.emailEdited();
                    }
                    onAccepted: controller.continueFromEmail()
                }
                WizardButton {
                    objectName: "emailContinueButton"
                    text: "Continue"
                    enabled: root.model ? root.model.isEmailValid : false
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.continueFromEmail()
                }
            }

            // The provider's app-password guide.
            ColumnLayout {
                id: guidePanel
                visible: root.panel === "appPasswordGuide"
                spacing: 12
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                PanelHeader {
                    icon: "key.fill"
                    title: "Create an App-Specific Password"
                    subtitle: root.model ? "For security, " + root.model.guideProviderName
                                           + " recommends using an app-specific password instead of your regular password." : ""
                }
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    Layout.maximumWidth: 400
                    implicitHeight: guide.implicitHeight + 32
                    radius: 10
                    color: Theme.controlBackground
                    border.width: 1
                    border.color: Theme.separator
                    ColumnLayout {
                        id: guide
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 16
                        spacing: 12
                        LinkButton {
                            objectName: "guideLink"
                            visible: root.model && root.model.guideURL.length > 0
                            symbol: "arrow.up.right.square"
                            text: root.model ? "Open " + root.model.guideProviderName + " password settings" : ""
                            style: Theme.system(14, Font.Medium)
                            textColor: Theme.accent
                            onClicked: controller.openGuidePage()
                        }
                        ColumnLayout {
                            spacing: 6
                            Layout.fillWidth: true
                            Repeater {
                                model: root.model ? root.model.guideSteps : []
                                delegate: RowLayout {
                                    required property int index
                                    required property string modelData
                                    spacing: 8
                                    Layout.fillWidth: true
                                    WizardText {
                                        text: (index + 1) + "."
                                        style: Theme.system(12)
                                        semibold: true
                                        color: Theme.secondary
                                        horizontalAlignment: Text.AlignRight
                                        Layout.preferredWidth: 16
                                        Layout.alignment: Qt.AlignTop
                                    }
                                    WizardText {
                                        text: modelData
                                        style: Theme.system(12)
                                        color: Theme.secondary
                                        Layout.fillWidth: true
                                    }
                                }
                            }
                        }
                        RowLayout {
                            visible: root.model && root.model.guideNote.length > 0
                            spacing: 6
                            Layout.fillWidth: true
                            Symbol { name: "info.circle"; size: 11; color: Theme.blue; Layout.alignment: Qt.AlignTop }
                            WizardText {
                                text: root.model ? root.model.guideNote : ""
                                style: Theme.caption
                                color: Theme.secondary
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
                WizardButton {
                    objectName: "haveAppPasswordButton"
                    text: "I have created and copied an app-specific password"
                    minimumWidth: 280
                    Layout.topMargin: 12
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.chooseAppPassword()
                }
                LinkButton {
                    objectName: "standardPasswordButton"
                    text: "Use my standard password (not recommended)"
                    Layout.topMargin: 12
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.chooseStandardPassword()
                }
            }

            // The password.
            ColumnLayout {
                id: passwordPanel
                visible: root.panel === "connect"
                spacing: 12
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                PanelHeader {
                    icon: "lock.shield"
                    title: "Enter Your Password"
                    subtitle: controller.passwordSubtitle
                }
                ColumnLayout {
                    spacing: 12
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 320
                    Layout.maximumWidth: 320
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: emailRow.implicitHeight + 12
                        radius: 6
                        color: Theme.controlBackground
                        RowLayout {
                            id: emailRow
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            WizardText {
                                objectName: "connectEmail"
                                text: root.model ? root.model.email : ""
                                style: Theme.system(14)
                                color: Theme.secondary
                                wrapMode: Text.NoWrap
                                elide: Text.ElideMiddle
                                Layout.fillWidth: true
                            }
                            LinkButton {
                                objectName: "changeEmailButton"
                                visible: !controller.isReconnecting
                                text: "Change"
                                style: Theme.caption
                                textColor: Theme.blue
                                onClicked: controller.showEmail()
                            }
                        }
                    }
                    InputField {
                        id: passwordField
                        objectName: "passwordField"
                        echoMode: TextInput.Password
                        placeholderText: controller.passwordPlaceholder
                        text: root.model ? root.model.password : ""
                        focus: root.panel === "connect"
                        font: Theme.body
                        Layout.fillWidth: true
                        onTextEdited: root.model.password = text
                        onAccepted: controller.connectAccount()
                    }
                    ColumnLayout {
                        visible: controller.showsManualSection
                        spacing: 8
                        Layout.fillWidth: true
                        LinkButton {
                            objectName: "manualSettingsToggle"
                            text: "Manual server settings"
                            style: Theme.caption
                            symbol: "chevron.right"
                            symbolSize: 8
                            onClicked: controller.toggleManualSettings()
                            // The chevron points down while the fields show.
                            symbolRotation: root.model && root.model.showManualSettings ? 90 : 0
                        }
                        // The fields come down from the top edge as they fade in, and go back the same way.
                        Reveal {
                            shown: root.model ? root.model.showManualSettings : false
                            slide: true
                            duration: Motion.accountPanel
                            Layout.fillWidth: true
                            GridLayout {
                                columns: 2
                                rowSpacing: 8
                                columnSpacing: 8
                                Layout.fillWidth: true
                                WizardText {
                                    text: "IMAP Host:"
                                    style: Theme.caption
                                    horizontalAlignment: Text.AlignRight
                                    Layout.preferredWidth: 70
                                }
                                InputField {
                                    objectName: "manualHostField"
                                    text: root.model ? root.model.manualHost : ""
                                    font: Theme.body
                                    Layout.fillWidth: true
                                    onTextEdited: root.model.manualHost = text
                                }
                                WizardText {
                                    text: "Port:"
                                    style: Theme.caption
                                    horizontalAlignment: Text.AlignRight
                                    Layout.preferredWidth: 70
                                }
                                RowLayout {
                                    InputField {
                                        objectName: "manualPortField"
                                        placeholderText: "993"
                                        text: root.model ? root.model.manualPort : ""
                                        font: Theme.body
                                        Layout.preferredWidth: 80
                                        onTextEdited: root.model.manualPort = text
                                    }
                                    Item { Layout.fillWidth: true }
                                }
                                Item { Layout.preferredWidth: 70; visible: hostError.visible || portError.visible }
                                ColumnLayout {
                                    visible: hostError.visible || portError.visible
                                    spacing: 2
                                    WizardText {
                                        id: hostError
                                        visible: root.model && root.model.manualHostError.length > 0
                                        text: root.model ? root.model.manualHostError : ""
                                        style: Theme.caption
                                        color: Theme.red
                                    }
                                    WizardText {
                                        id: portError
                                        visible: root.model && root.model.manualPortError.length > 0
                                        text: root.model ? root.model.manualPortError : ""
                                        style: Theme.caption
                                        color: Theme.red
                                    }
                                }
                                WizardText {
                                    text: "Username:"
                                    style: Theme.caption
                                    horizontalAlignment: Text.AlignRight
                                    Layout.preferredWidth: 70
                                }
                                InputField {
                                    objectName: "manualUsernameField"
                                    placeholderText: "Same as email address"
                                    text: root.model ? root.model.manualUsername : ""
                                    font: Theme.body
                                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                                    Layout.fillWidth: true
                                    onTextEdited: root.model.manualUsername = text
                                }
                            }
                        }
                    }
                }
                WizardText {
                    objectName: "connectError"
                    visible: root.model && root.model.errorMessage.length > 0
                    text: root.model ? root.model.errorMessage : ""
                    style: Theme.caption
                    color: Theme.red
                    horizontalAlignment: Text.AlignHCenter
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 360
                    Layout.fillWidth: true
                }
                WizardButton {
                    objectName: "connectButton"
                    text: "Connect Account"
                    busy: root.model ? root.model.isSaving : false
                    enabled: controller.canConnect
                    Layout.topMargin: 12
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.connectAccount()
                }
            }

            // A Google account signs in again.
            ColumnLayout {
                id: googlePanel
                visible: root.panel === "googleSignIn"
                spacing: 24
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                PanelHeader {
                    icon: "key.fill"
                    title: "Sign In Again"
                    subtitle: root.model ? "Your Google sign-in for " + root.model.email
                                           + " has expired. Sign in again to reconnect it." : ""
                }
                WizardText {
                    visible: root.model && root.model.errorMessage.length > 0
                    text: root.model ? root.model.errorMessage : ""
                    style: Theme.caption
                    color: Theme.red
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                WizardButton {
                    objectName: "googleSignInButton"
                    text: "Sign in with Google"
                    busy: root.model ? root.model.isSigningIn : false
                    enabled: root.model ? !root.model.isSigningIn : false
                    minimumWidth: 220
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.signInWithGoogle()
                }
                LinkButton {
                    visible: root.model && root.model.isSigningIn
                    text: "Cancel"
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: controller.cancelSignIn()
                }
            }

            // Connected.
            ColumnLayout {
                id: successPanel
                visible: root.panel === "success"
                spacing: 16
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                Symbol {
                    name: "checkmark.circle.fill"
                    size: 56
                    color: Theme.green
                    Layout.alignment: Qt.AlignHCenter
                }
                WizardTitle {
                    text: "Account connected"
                    Layout.fillWidth: true
                }
                WizardText {
                    text: root.model ? root.model.email : ""
                    color: Theme.secondary
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
            }
        }

        Item { Layout.fillHeight: true }
    }

    // One back control, labelled, in the same place on every panel that has a way back: the
    // guide goes back to the address, the password to the guide.
    LinkButton {
        objectName: "backButton"
        x: 16
        y: 16
        visible: (root.panel === "appPasswordGuide" && !controller.isReconnecting) || root.panel === "connect"
        symbol: "chevron.left"
        symbolSize: 12
        text: "Back"
        style: Theme.body
        Accessible.name: "Back"
        onClicked: root.panel === "connect" ? controller.showGuide() : controller.showEmail()
    }
}
