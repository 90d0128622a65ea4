import QtQuick

// A symbol by its name, drawn from the module's SVG artwork and tinted:
//   Symbol { name: "gearshape"; size: 16; color: Theme.secondary }
// `size` is the point size (the symbol is a size x size square); a box made larger for it (the
// content of a button) centres the symbol at that size rather than stretching it.
// `accessibilityLabel` empty hides it from accessibility.
Item {
    id: root

    property string name
    property real size: 16
    property color color: Theme.primary
    property string accessibilityLabel: ""

    readonly property real pixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1

    width: size
    height: size

    Image {
        anchors.centerIn: parent
        width: root.size
        height: root.size
        sourceSize.width: Math.ceil(root.size * root.pixelRatio)
        sourceSize.height: Math.ceil(root.size * root.pixelRatio)
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: root.name.length > 0 ? "image://vtsymbol/" + root.name + "/" + String(root.color).substring(1) : ""
    }

    Accessible.role: Accessible.Graphic
    Accessible.name: accessibilityLabel
    Accessible.ignored: accessibilityLabel.length === 0
}
