import QtQuick
import Vellumtide.Ui
import Vellumtide.Onboarding

// Every text of the wizard: plain text always (outside data is never read as markup), wrapped,
// in one of the theme's styles.
Text {
    property font style: Theme.body
    property bool bold: false
    property bool semibold: false
    property bool medium: false

    textFormat: Text.PlainText
    wrapMode: Text.WordWrap
    color: Theme.primary
    font.family: style.family
    font.pixelSize: style.pixelSize
    font.weight: bold || style.bold ? Font.Bold : semibold ? Font.DemiBold : medium ? Font.Medium : style.weight
}
