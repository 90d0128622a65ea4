pragma Singleton
import QtQuick

// How long each animation of the windows runs, in milliseconds, and the curve of the eased ones,
// in one place. Views name these, never numbers of their own.
QtObject {
    // Ease in and out (slow start, slow end), for an animation's easing.bezierCurve; EaseInOut
    // is a number animation with it.
    readonly property var easeInOut: [0.42, 0.0, 0.58, 1.0, 1.0, 1.0]

    // The wizard.
    readonly property int stepSlide: 350         // one screen sliding out as the next slides in
    readonly property int welcomeStage: 400      // each stage of the welcome screen fading in
    readonly property int accountPanel: 300      // the account screen's panels, the manual server fields
    readonly property int trialReveal: 350       // the trial's rows, its explanation and send area
    readonly property int trialDecision: 300     // a decision arriving under its message
    readonly property int trialTick: 200         // ticking or unticking a message
    readonly property int progressFill: 300      // the waiting send button's fill (linear)

    // The settings window.
    readonly property int sheetStep: 200         // the account setup sheet's steps and height
    readonly property int rowExpansion: 200      // an Activity row opening and closing

    // Every switch.
    readonly property int toggle: 150
}
