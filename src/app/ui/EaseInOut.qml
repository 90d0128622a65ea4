import QtQuick
import Vellumtide.Ui

// A number animation on the windows' ease-in-out curve:
//   Behavior on opacity { EaseInOut { duration: Motion.accountPanel } }
NumberAnimation {
    easing.type: Easing.BezierSpline
    easing.bezierCurve: Motion.easeInOut
}
