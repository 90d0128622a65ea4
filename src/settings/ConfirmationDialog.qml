import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui

// An alert over the window: a title, a message and two buttons, "Cancel" and a confirming one.
// It shows while `shown` is true; either button closes it (`closed`), the confirming one after
// `confirmed`.
SheetDialog {
    id: root

    property bool shown: false
    property string message
    property string confirmTitle: "OK"
    property string cancelTitle: "Cancel"
    property bool destructive: false
    signal confirmed()

    width: 360
    padding: 20
    topPadding: 18

    onShownChanged: root.shown ? root.open() : root.close()
    Component.onCompleted: if (root.shown) root.open()

    contentItem: ColumnLayout {
        spacing: 10

        Label {
            Layout.fillWidth: true
            text: root.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.headline
            color: Theme.primary
        }
        Label {
            Layout.fillWidth: true
            text: root.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.callout
            color: Theme.secondary
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 10

            PushButton {
                objectName: "cancelButton"
                visible: root.cancelTitle.length > 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: root.cancelTitle
                onClicked: root.close()
            }
            // A destructive action is a standard button with a red title; any other is the
            // prominent one.
            Loader {
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: root.destructive ? destructiveConfirm : defaultConfirm
            }
        }
    }

    Component {
        id: destructiveConfirm
        PushButton {
            objectName: "confirmButton"
            text: root.confirmTitle
            destructive: true
            onClicked: root.confirmAndClose()
        }
    }
    Component {
        id: defaultConfirm
        PrimaryButton {
            objectName: "confirmButton"
            text: root.confirmTitle
            onClicked: root.confirmAndClose()
        }
    }

    function confirmAndClose() {
        root.confirmed();
        root.close();
    }
}
