import QtQuick
import Vellumtide.Ui
import Vellumtide.Onboarding

// A text of outside origin (a server's or the model manager's explanation) shown in at most
// `lines` lines; when it runs longer, a "More" control under it shows the whole of it and "Less"
// folds it again, so no part of it is out of reach.
Item {
    id: root

    property alias text: label.text
    property font style: Theme.caption
    property color color: Theme.secondary
    property int lines: 2
    property int horizontalAlignment: Text.AlignLeft
    property bool expanded: false

    // As wide as the whole text on one line (a cut text reports its cut width), so that folding
    // it keeps the width it had unfolded; as high as what shows.
    implicitWidth: Math.ceil(natural.advanceWidth) + 1
    implicitHeight: label.height + (more.visible ? more.height - 4 : 0)

    // A new text starts folded.
    onTextChanged: expanded = false

    TextMetrics {
        id: natural
        font: label.font
        text: label.text
    }
    WizardText {
        id: label
        objectName: root.objectName.length > 0 ? root.objectName + "Text" : ""
        width: root.width
        style: root.style
        color: root.color
        horizontalAlignment: root.horizontalAlignment
        maximumLineCount: root.expanded ? 100000 : root.lines
        elide: root.expanded ? Text.ElideNone : Text.ElideRight
    }
    LinkButton {
        id: more
        objectName: root.objectName.length > 0 ? root.objectName + "More" : ""
        visible: label.truncated || root.expanded
        y: label.height - 4
        // The control's own padding: its word lines up with the text.
        x: root.horizontalAlignment === Text.AlignHCenter ? Math.round((root.width - width) / 2)
           : root.horizontalAlignment === Text.AlignRight ? root.width - width + 4 : -4
        text: root.expanded ? "Less" : "More"
        style: root.style
        textColor: Theme.accent
        Accessible.name: root.expanded ? "Show less" : "Show the whole message"
        onClicked: root.expanded = !root.expanded
    }
}
