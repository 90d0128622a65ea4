import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// The sheet that adds one account with an e-mail address and a password: the address, the
// app-specific-password guide, the password (with the manual server fields), then the success
// screen. 420 wide; its height follows the state (sheetHeight), and the guide's its content, so
// that a short guide leaves no empty field above its buttons.
Item {
    id: root

    required property AppHandle app
    property AccountsTabViewModel accountsTab: null
    // Set: the sheet opens at the password step for that stored account.
    property string reconnectAccountId: ""

    signal dismissRequested()

    readonly property int sheetHeight: !sheet.showsSuccess && sheet.step === "appPasswordGuide"
                                       ? Math.min(sheet.sheetHeight, Math.ceil(guideStep.implicitHeight))
                                       : sheet.sheetHeight
    readonly property AccountSetupSheetModel model: sheet
    readonly property AccountSetupModel setup: sheet.setup

    implicitWidth: 420
    implicitHeight: sheet.sheetHeight

    AccountSetupSheetModel {
        id: sheet
        app: root.app
        accountsTab: root.accountsTab
    }

    Component.onCompleted: {
        if (root.reconnectAccountId.length > 0) sheet.beginReconnect(root.reconnectAccountId);
        root.focusCurrentStep();
    }
    Component.onDestruction: sheet.close()

    function dismiss() {
        sheet.close();
        root.dismissRequested();
    }

    function focusCurrentStep() {
        if (sheet.showsSuccess) doneButton.forceActiveFocus();
        else if (sheet.step === "email") emailField.forceActiveFocus();
        else if (sheet.step === "connect") passwordField.forceActiveFocus();
        else guidePrimary.forceActiveFocus();
    }

    // A new step fades in while the sheet eases to its height.
    EaseInOut { id: stepFade; target: root; property: "opacity"; from: 0; to: 1; duration: Motion.sheetStep }

    Connections {
        target: sheet
        function onStepChanged() {
            stepFade.restart();
            Qt.callLater(root.focusCurrentStep);
        }
        function onLayoutChanged() { if (sheet.showsSuccess) Qt.callLater(root.focusCurrentStep) }
    }

    component CloseButton: ToolButton {
        objectName: "closeButton"
        Accessible.name: "Close"
        focusPolicy: Qt.StrongFocus
        padding: 2
        contentItem: Symbol { name: "xmark.circle.fill"; size: 16; color: Theme.tertiary }
        onClicked: root.dismiss()
    }
    component BackButton: ToolButton {
        objectName: "backButton"
        Accessible.name: "Back"
        focusPolicy: Qt.StrongFocus
        padding: 2
        contentItem: Symbol { name: "chevron.left"; size: 14; color: Theme.secondary }
        onClicked: sheet.goBack()
    }
    component HeaderRow: RowLayout {
        property bool back: true
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 14
        BackButton { visible: parent.back }
        Item { Layout.fillWidth: true }
        CloseButton {}
    }
    component Title: Label {
        Layout.alignment: Qt.AlignHCenter
        font: Theme.headline
        color: Theme.primary
    }
    component SheetButton: PrimaryButton {
        Layout.alignment: Qt.AlignHCenter
    }
    component CaptionLabel: Label {
        font: Theme.caption
        color: Theme.primary
    }

    // E-mail step.
    ColumnLayout {
        objectName: "emailStep"
        anchors.fill: parent
        spacing: 0
        visible: !sheet.showsSuccess && sheet.step === "email"

        HeaderRow { back: false }
        Title {
            Layout.topMargin: 4
            Layout.bottomMargin: 20
            text: "Add Email Account"
        }
        InputField {
            id: emailField
            objectName: "emailField"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            placeholderText: "Email address"
            font: Theme.body
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: root.setup.email
            onTextEdited: {
                root.setup.email = text;
                root.setup.emailDidChange();
            }
            Keys.onReturnPressed: sheet.continueFromEmail()
            Keys.onEnterPressed: sheet.continueFromEmail()
        }
        Item { Layout.fillHeight: true }
        SheetButton {
            objectName: "continueButton"
            Layout.bottomMargin: 20
            text: "Continue"
            enabled: sheet.canContinue
            onClicked: sheet.continueFromEmail()
        }
    }

    // App-specific-password guide.
    ColumnLayout {
        id: guideStep
        objectName: "guideStep"
        anchors.fill: parent
        spacing: 0
        visible: !sheet.showsSuccess && sheet.step === "appPasswordGuide"

        HeaderRow { back: sheet.showsGuideBack }
        Title {
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            text: "Create an App-Specific Password"
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.bottomMargin: 16
            text: "For security, " + root.setup.guideProviderName + " recommends using an app-specific password."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.caption
            color: Theme.secondary
        }
        Rectangle {
            objectName: "guideBox"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            implicitHeight: guideColumn.implicitHeight + 28
            color: Theme.controlBackground
            radius: 8
            border.width: 1
            border.color: Theme.separator

            ColumnLayout {
                id: guideColumn
                anchors.fill: parent
                anchors.margins: 14
                spacing: 10

                AbstractButton {
                    id: guideLink
                    objectName: "guideLink"
                    visible: root.setup.guideURL.length > 0
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Link
                    Accessible.name: linkText.text
                    contentItem: Row {
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "arrow.up.right.square"
                            size: 13
                            color: Theme.accent
                        }
                        Label {
                            id: linkText
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Open " + root.setup.guideProviderName + " password settings"
                            textFormat: Text.PlainText
                            font.family: Theme.body.family
                            font.pixelSize: Theme.body.pixelSize
                            font.weight: Font.Medium
                            font.underline: guideLink.hovered || guideLink.visualFocus
                            color: Theme.accent
                        }
                    }
                    onClicked: root.setup.openGuidePage()
                    Keys.onReturnPressed: clicked()
                }

                Repeater {
                    model: root.setup.guideSteps
                    delegate: RowLayout {
                        required property int index
                        required property string modelData
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: 16
                            horizontalAlignment: Text.AlignRight
                            text: (index + 1) + "."
                            font.family: Theme.subheadline.family
                            font.pixelSize: Theme.subheadline.pixelSize
                            font.weight: Font.DemiBold
                            color: Theme.secondary
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: Theme.subheadline
                            color: Theme.secondary
                        }
                    }
                }

                RowLayout {
                    objectName: "guideNote"
                    visible: root.setup.guideNote.length > 0
                    Layout.fillWidth: true
                    spacing: 6
                    Symbol { name: "info.circle"; size: 10; color: Theme.blue }
                    Label {
                        Layout.fillWidth: true
                        text: root.setup.guideNote
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Theme.caption2
                        color: Theme.secondary
                    }
                }
            }
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 24 }
        SheetButton {
            id: guidePrimary
            objectName: "createdAppPasswordButton"
            text: "I have created and copied an app-specific password"
            font: Theme.callout
            onClicked: sheet.chooseAppPassword()
        }
        ToolButton {
            objectName: "standardPasswordButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            Layout.bottomMargin: 20
            focusPolicy: Qt.StrongFocus
            text: "Use my standard password (not recommended)"
            font: Theme.caption
            palette.buttonText: Theme.secondary
            onClicked: sheet.chooseStandardPassword()
            Keys.onReturnPressed: clicked()
        }
    }

    // Password step.
    ColumnLayout {
        objectName: "connectStep"
        anchors.fill: parent
        spacing: 0
        visible: !sheet.showsSuccess && sheet.step === "connect"

        HeaderRow {}
        Title {
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            text: "Enter Your Password"
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            Layout.maximumWidth: 380
            text: root.setup.email
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            font: Theme.subheadline
            color: Theme.secondary
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            spacing: 12

            InputField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                placeholderText: sheet.passwordPlaceholder
                font: Theme.body
                text: root.setup.password
                onTextEdited: root.setup.password = text
                Keys.onReturnPressed: sheet.connectAccount()
                Keys.onEnterPressed: sheet.connectAccount()
            }

            GridLayout {
                objectName: "manualSettings"
                visible: root.setup.showManualSettings
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 8
                rowSpacing: 8

                CaptionLabel {
                    Layout.preferredWidth: 70
                    horizontalAlignment: Text.AlignRight
                    text: "IMAP Host:"
                }
                InputField {
                    id: hostField
                    objectName: "hostField"
                    Layout.fillWidth: true
                    font: Theme.body
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    text: root.setup.manualHost
                    onTextEdited: root.setup.manualHost = text
                    Keys.onReturnPressed: sheet.connectAccount()
                }
                Item { visible: root.setup.manualHostError.length > 0; Layout.preferredWidth: 70 }
                CaptionLabel {
                    objectName: "hostError"
                    visible: root.setup.manualHostError.length > 0
                    Layout.fillWidth: true
                    text: root.setup.manualHostError
                    color: Theme.red
                }
                CaptionLabel {
                    Layout.preferredWidth: 70
                    horizontalAlignment: Text.AlignRight
                    text: "Port:"
                }
                RowLayout {
                    Layout.fillWidth: true
                    InputField {
                        id: portField
                        objectName: "portField"
                        Layout.preferredWidth: 80
                        font: Theme.body
                        placeholderText: "993"
                        inputMethodHints: Qt.ImhDigitsOnly
                        text: root.setup.manualPort
                        onTextEdited: root.setup.manualPort = text
                        Keys.onReturnPressed: sheet.connectAccount()
                    }
                    Item { Layout.fillWidth: true }
                }
                Item { visible: root.setup.manualPortError.length > 0; Layout.preferredWidth: 70 }
                CaptionLabel {
                    objectName: "portError"
                    visible: root.setup.manualPortError.length > 0
                    Layout.fillWidth: true
                    text: root.setup.manualPortError
                    color: Theme.red
                }
                CaptionLabel {
                    Layout.preferredWidth: 70
                    horizontalAlignment: Text.AlignRight
                    text: "Username:"
                }
                InputField {
                    id: usernameField
                    objectName: "usernameField"
                    Layout.fillWidth: true
                    font: Theme.body
                    placeholderText: "Same as email address"
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    text: root.setup.manualUsername
                    onTextEdited: root.setup.manualUsername = text
                    Keys.onReturnPressed: sheet.connectAccount()
                }
            }

            AbstractButton {
                id: manualButton
                objectName: "manualSettingsButton"
                visible: sheet.showsManualSettingsButton
                focusPolicy: Qt.StrongFocus
                Accessible.name: "Manual server settings"
                contentItem: Row {
                    spacing: 4
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        size: 8
                        color: Theme.secondary
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Manual server settings"
                        font.family: Theme.caption.family
                        font.pixelSize: Theme.caption.pixelSize
                        font.underline: manualButton.visualFocus
                        color: Theme.secondary
                    }
                }
                onClicked: root.setup.showDetectedManualSettings()
                Keys.onReturnPressed: clicked()
            }

            Label {
                objectName: "errorText"
                visible: root.setup.errorMessage.length > 0
                Layout.fillWidth: true
                text: root.setup.errorMessage
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.caption
                color: Theme.red
            }
        }
        Item { Layout.fillHeight: true }
        SheetButton {
            id: connectButton
            objectName: "connectButton"
            Layout.bottomMargin: 20
            Layout.preferredWidth: Math.max(implicitWidth, 140)
            text: "Connect Account"
            busy: root.setup.isSaving
            enabled: sheet.canConnect
            onClicked: sheet.connectAccount()
        }
    }

    // Success screen.
    Item {
        objectName: "successScreen"
        anchors.fill: parent
        visible: sheet.showsSuccess

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: -Math.round(doneBar.height / 2)
            width: parent.width - 40
            spacing: 12

            Symbol {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "checkmark.circle.fill"
                size: 48
                color: Theme.green
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: sheet.successText
                font: Theme.headline
                color: Theme.primary
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: root.setup.email
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font: Theme.subheadline
                color: Theme.secondary
            }
        }

        Column {
            id: doneBar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom

            Rectangle {
                width: parent.width
                height: 1
                color: Theme.separator
            }
            Item {
                width: parent.width
                height: doneButton.implicitHeight + 40
                PushButton {
                    id: doneButton
                    objectName: "doneButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Done"
                    font: Theme.body
                    focusPolicy: Qt.StrongFocus
                    onClicked: root.dismiss()
                    Keys.onReturnPressed: root.dismiss()
                    Keys.onEnterPressed: root.dismiss()
                }
            }
        }
    }
}
