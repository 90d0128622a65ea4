pragma Singleton
import QtQuick

// The named text styles and colours of every window, light and dark. Views use only these
// names (Theme.headline, Theme.secondary, ...), never font sizes or colours of their own.
QtObject {
    id: theme

    // Set by the application from the desktop's colour scheme.
    property bool dark: false

    readonly property string fontFamily: "DejaVu Sans"

    // Text styles, by the platform's names.
    readonly property font largeTitle: Qt.font({family: fontFamily, pixelSize: 26})
    readonly property font title: Qt.font({family: fontFamily, pixelSize: 22})
    readonly property font title2: Qt.font({family: fontFamily, pixelSize: 17})
    readonly property font title3: Qt.font({family: fontFamily, pixelSize: 15})
    readonly property font headline: Qt.font({family: fontFamily, pixelSize: 13, bold: true})
    readonly property font body: Qt.font({family: fontFamily, pixelSize: 13})
    readonly property font callout: Qt.font({family: fontFamily, pixelSize: 12})
    readonly property font subheadline: Qt.font({family: fontFamily, pixelSize: 11})
    readonly property font footnote: Qt.font({family: fontFamily, pixelSize: 10})
    readonly property font caption: Qt.font({family: fontFamily, pixelSize: 10})
    readonly property font caption2: Qt.font({family: fontFamily, pixelSize: 9})

    // Colours, by the platform's names.
    readonly property color primary: dark ? "#ececed" : "#1d1d1f"
    readonly property color secondary: dark ? "#9a9aa0" : "#6e6e73"
    readonly property color tertiary: dark ? "#6e6e73" : "#a1a1a6"
    readonly property color accent: dark ? "#4c9bff" : "#0a64d6"
    readonly property color red: dark ? "#ff6961" : "#d70015"
    readonly property color orange: dark ? "#ffa340" : "#c93400"
    readonly property color green: dark ? "#4cd964" : "#248a3d"
    readonly property color blue: dark ? "#4c9bff" : "#0a64d6"
    readonly property color yellow: dark ? "#ffd60a" : "#a05a00"
    readonly property color purple: dark ? "#da8fff" : "#8944ab"
    readonly property color windowBackground: dark ? "#1e1e1e" : "#ececec"
    readonly property color controlBackground: dark ? "#2a2a2c" : "#ffffff"
    readonly property color separator: dark ? "#3a3a3c" : "#d1d1d6"
}
