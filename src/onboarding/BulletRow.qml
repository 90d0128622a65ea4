import QtQuick
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Onboarding

// One row of the welcome and completion screens' lists: a tinted symbol beside a title over a
// detail line, read by accessibility as one element.
RowLayout {
    id: row

    property string icon
    property color iconColor: Theme.accent
    property string title
    property string detail
    property real iconWidth: 28
    property real iconSize: 20
    property font titleStyle: Theme.headline
    property bool titleMedium: false
    property font detailStyle: Theme.subheadline

    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: title + ". " + detail

    Item {
        Layout.preferredWidth: row.iconWidth
        Layout.preferredHeight: row.iconSize
        Layout.alignment: Qt.AlignTop
        Symbol {
            anchors.centerIn: parent
            name: row.icon
            size: row.iconSize
            color: row.iconColor
        }
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        WizardText {
            text: row.title
            style: row.titleStyle
            medium: row.titleMedium
            Layout.fillWidth: true
        }
        WizardText {
            text: row.detail
            style: row.detailStyle
            color: Theme.secondary
            Layout.fillWidth: true
        }
    }
}
