import QtQuick
import QtQuick.Controls
import Vellumtide.Ui
import Vellumtide.Onboarding

// A plain, borderless button drawn as its text (the wizard's "Skip", "Change", back controls).
AbstractButton {
    id: control

    property font style: Theme.callout
    property color textColor: Theme.secondary
    property string symbol: ""
    property real symbolSize: 14
    property real symbolRotation: 0

    implicitWidth: row.implicitWidth + 8
    implicitHeight: Math.max(row.implicitHeight + 8, 22)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Symbol {
                visible: control.symbol.length > 0
                name: control.symbol
                size: control.symbolSize
                rotation: control.symbolRotation
                color: control.textColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: control.text.length > 0
                text: control.text
                textFormat: Text.PlainText
                font.family: control.style.family
                font.pixelSize: control.style.pixelSize
                font.weight: control.style.weight
                color: control.textColor
                opacity: control.down ? 0.6 : 1
                font.underline: control.hovered || control.visualFocus
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Item {}
}
