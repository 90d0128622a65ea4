import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// The first-run wizard's window, 520 x 720. Its view is made with the window and goes with it;
// the view's dismissRequested() closes the window. On a screen with less room the window is made
// as high as the screen gives (QtAppShell places it) and the view, still 720 high, scrolls in it.
ApplicationWindow {
    id: root

    required property AppHandle app
    // The wizard's root view; empty while there is none.
    required property url viewUrl

    readonly property int viewHeight: 720
    // The least height the window is made on a small screen: the view scrolls below it.
    readonly property int leastHeight: 240

    title: "Vellumtide"
    width: 520
    height: root.viewHeight
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: root.viewHeight
    maximumHeight: root.viewHeight
    color: Theme.windowBackground
    font: Theme.body

    Flickable {
        id: scroller
        objectName: "onboardingScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, root.viewHeight)
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: OverflowScrollBar {
            parent: scroller
        }

        Loader {
            id: viewLoader
            objectName: "onboardingLoader"
            width: scroller.width
            height: scroller.contentHeight
            Component.onCompleted: {
                if (root.viewUrl.toString().length > 0)
                    viewLoader.setSource(root.viewUrl, {app: root.app});
            }
        }
    }

    Connections {
        target: viewLoader.item
        ignoreUnknownSignals: true
        function onDismissRequested() { root.close() }
    }
}
