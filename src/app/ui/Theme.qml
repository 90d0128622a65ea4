pragma Singleton
import QtQuick
import Vellumtide.Ui

// The named text styles and colours of every window, light and dark. Views use only these
// names (Theme.headline, Theme.secondary, ...), and Theme.system for a text of a size of its
// own, never fonts or colours of their own.
QtObject {
    id: theme

    // Follows the desktop's colour scheme (the application sets Appearance.dark; a test may set
    // either).
    property bool dark: Appearance.dark

    readonly property string fontFamily: "DejaVu Sans"
    // The monospaced design of the text styles (an editor of plain text, figures in columns).
    readonly property string monospacedFontFamily: "DejaVu Sans Mono"

    // Text styles, by the platform's names (pixel sizes at one device pixel per point).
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
    readonly property font caption2: Qt.font({family: fontFamily, pixelSize: 10})

    // The system font at a size of its own, for the texts given a size in points rather than a
    // style: Theme.system(28, Font.Bold).
    function system(size, weight) {
        return Qt.font({family: fontFamily, pixelSize: size, weight: weight === undefined ? Font.Normal : weight});
    }

    // Colours, by the platform's names. Every colour a text is drawn in reads at 4.5:1 or better
    // on the grounds it is drawn on (the window, a field or card, a selected card's tint, a row's
    // highlight, a selected tab, a dark button's face), since the secondary and tertiary texts
    // are small and carry what a person needs (sizes, sources, hints, placeholders). They are
    // chosen at well over 5.5:1 there: antialiasing draws the thin strokes of a 10-pixel text
    // lighter than their colour, by up to a fifth of the contrast.
    readonly property color primary: dark ? "#e8e8ea" : "#1d1d1f"
    readonly property color secondary: dark ? "#b8b8be" : "#4a4a50"
    readonly property color tertiary: dark ? "#a8a8ae" : "#515157"
    // The accent as a text, a symbol, a frame or a track.
    readonly property color accent: dark ? "#70b6ff" : "#004ca8"
    // The accent as the face of a prominent button, a badge, a ticked box or a selection, under a
    // white title, tick or text.
    readonly property color accentFill: dark ? "#1e6fd9" : "#0058c0"
    readonly property color red: dark ? "#ff958c" : "#c0000f"
    readonly property color orange: dark ? "#ff9f2e" : "#8f3a00"
    readonly property color green: dark ? "#3fcf5e" : "#12612a"
    // The blue of symbols (and of a link on a field's ground).
    readonly property color blue: dark ? "#3d95ff" : "#0a64d6"
    readonly property color yellow: dark ? "#ffd426" : "#9a6a00"
    readonly property color purple: dark ? "#c58cff" : "#8040b0"
    readonly property color windowBackground: dark ? "#29292b" : "#ececec"
    readonly property color controlBackground: dark ? "#1e1e20" : "#ffffff"
    readonly property color separator: dark ? "#45454a" : "#cfcfd4"
    // The shade a modal sheet or alert lays over the window behind it: a larger share of the
    // little light a dark window has, so that it shows as plainly as in the light appearance.
    readonly property color dim: dark ? Qt.rgba(0, 0, 0, 0.45) : Qt.rgba(0, 0, 0, 0.2)
    // The track of a switch that is off.
    readonly property color switchTrack: dark ? "#56565b" : "#c4c4c9"

    // A push button's face and frame (lighter than the window in the dark appearance, as the
    // desktops draw theirs), and its face while pressed.
    readonly property color buttonFace: dark ? "#434347" : "#ffffff"
    readonly property color buttonFacePressed: dark ? "#55555a" : "#e2e2e7"
    readonly property color buttonFrame: dark ? "#606066" : "#b9b9bf"
    // Every button that cannot be pressed now: a flat face, and a text that stays readable on it
    // (3:1 or better, the accent fill of a waiting button included).
    readonly property color disabledFace: dark ? "#3a3a3d" : "#e1e1e4"
    readonly property color disabledText: dark ? "#b0b0b6" : "#5f5f66"
    // The frame of a text field, seen against the field and against the window or sheet around it.
    readonly property color fieldFrame: dark ? "#6a6a70" : "#a3a3a9"
}
