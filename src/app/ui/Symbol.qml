import QtQuick

// A symbol by its name, drawn from the module's SVG artwork and tinted:
//   Symbol { name: "gearshape"; size: 16; color: Theme.secondary }
// `size` is the point size (the symbol is a size x size square); `accessibilityLabel` empty
// hides it from accessibility.
Image {
    id: root

    property string name
    property real size: 16
    property color color: Theme.primary
    property string accessibilityLabel: ""

    readonly property real pixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1

    width: size
    height: size
    sourceSize.width: Math.ceil(size * pixelRatio)
    sourceSize.height: Math.ceil(size * pixelRatio)
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name.length > 0 ? "image://vtsymbol/" + name + "/" + String(root.color).substring(1) : ""

    Accessible.role: Accessible.Graphic
    Accessible.name: accessibilityLabel
    Accessible.ignored: accessibilityLabel.length === 0
}
