import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Vellumtide.Ui
import Vellumtide.Settings

// An alert of the tray's, drawn as the windows' own alerts are (the account removal's): the
// warning symbol beside a title in bold and a line in the secondary colour, an address on a line
// of its own that can be selected and copied, an optional check box, and the buttons at the
// trailing end, the default one prominent. The window is as wide as its texts ask, within bounds.
// Every text is plain (the update feed's included). Return presses the default button; Escape and
// the window's close box the other one (the default one when there is no other). Each answer
// comes once, through `answered`.
Window {
    id: root

    property string message: ""
    property string informativeText: ""
    property string address: ""
    property string checkBoxText: ""
    property alias checked: checkBox.checked
    property string defaultTitle: "OK"
    property string cancelTitle: ""

    // `confirmed`: the default button was pressed.
    signal answered(bool confirmed, bool checked)

    title: "Vellumtide"
    flags: Qt.Dialog
    color: Theme.windowBackground

    readonly property real textWidth: Math.min(maximumTextWidth, Math.max(minimumTextWidth,
        Math.ceil(titleMetrics.advanceWidth), Math.ceil(infoMetrics.advanceWidth), Math.ceil(addressMetrics.advanceWidth)))
    readonly property real minimumTextWidth: 360 - 2 * content.padding - symbol.width - 14
    readonly property real maximumTextWidth: 440

    width: content.implicitWidth
    height: content.implicitHeight
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    property bool done: false
    function finish(confirmed) {
        if (root.done) return;
        root.done = true;
        root.answered(confirmed, checkBox.checked);
        root.close();
    }

    onClosing: finish(false)
    onVisibleChanged: if (visible) defaultButton.forceActiveFocus()

    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: root.finish(root.cancelTitle.length === 0)
    }

    TextMetrics { id: titleMetrics; font: titleLabel.font; text: root.message }
    TextMetrics { id: infoMetrics; font: info.font; text: root.informativeText }
    TextMetrics { id: addressMetrics; font: addressText.font; text: root.address }

    // Positioners, not layouts: the texts' heights follow their width at once.
    Item {
        id: content
        readonly property real padding: 20
        implicitWidth: padding + symbol.width + 14 + root.textWidth + padding
        implicitHeight: padding + Math.max(symbol.height, texts.height) + 16 + buttons.height + 12

        Symbol {
            id: symbol
            x: content.padding
            y: content.padding
            name: "exclamationmark.triangle.fill"
            size: 32
            color: Theme.yellow
        }

        Column {
            id: texts
            x: symbol.x + symbol.width + 14
            y: content.padding
            width: root.textWidth
            spacing: 6

            Label {
                id: titleLabel
                objectName: "alertTitle"
                visible: text.length > 0
                width: parent.width
                text: root.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.headline
                color: Theme.primary
            }
            Label {
                id: info
                objectName: "alertMessage"
                visible: text.length > 0
                width: parent.width
                text: root.informativeText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.callout
                color: Theme.secondary
            }
            // An address is one word: broken only where the line is full, never at its "//".
            TextEdit {
                id: addressText
                objectName: "alertAddress"
                visible: text.length > 0
                width: parent.width
                text: root.address
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAnywhere
                readOnly: true
                selectByMouse: true
                persistentSelection: true
                font: Theme.callout
                color: Theme.primary
                selectionColor: Theme.accentFill
                selectedTextColor: "white"
                Accessible.role: Accessible.StaticText
                Accessible.name: root.address
            }
            // Its gap above is the column's spacing and this spacer.
            Item {
                visible: checkBox.visible
                width: 1
                height: 0
            }
            CheckBox {
                id: checkBox
                objectName: "alertCheckBox"
                visible: root.checkBoxText.length > 0
                padding: 0
                spacing: 6
                // The title starts after the box, so that the two never overlap.
                leftPadding: indicator.width + spacing
                text: root.checkBoxText
                focusPolicy: Qt.StrongFocus
                indicator: Rectangle {
                    objectName: "alertCheckBoxIndicator"
                    x: 0
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 14
                    implicitHeight: 14
                    radius: 3
                    color: checkBox.checked ? Theme.accentFill : Theme.controlBackground
                    border.width: checkBox.checked ? 0 : 1
                    border.color: Theme.fieldFrame
                    Text {
                        anchors.centerIn: parent
                        visible: checkBox.checked
                        text: "\u2713"
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                        font.bold: true
                        color: "white"
                    }
                    // The keyboard focus.
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -3
                        radius: parent.radius + 3
                        color: "transparent"
                        border.width: 2
                        border.color: Theme.accent
                        opacity: 0.5
                        visible: checkBox.visualFocus
                    }
                }
                contentItem: Label {
                    verticalAlignment: Text.AlignVCenter
                    text: checkBox.text
                    textFormat: Text.PlainText
                    font: Theme.body
                    color: Theme.primary
                }
            }
        }

        // The default button at the trailing end, the other before it.
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: content.padding + Math.max(symbol.height, texts.height) + 16
            spacing: 8
            PushButton {
                id: cancelButton
                objectName: "alertCancelButton"
                visible: root.cancelTitle.length > 0
                height: defaultButton.height
                text: root.cancelTitle
                font: Theme.body
                focusPolicy: Qt.StrongFocus
                onClicked: root.finish(false)
                Keys.onReturnPressed: root.finish(false)
            }
            PrimaryButton {
                id: defaultButton
                objectName: "alertDefaultButton"
                text: root.defaultTitle
                onClicked: root.finish(true)
            }
        }
    }
}
