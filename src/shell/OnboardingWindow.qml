import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// The first-run wizard's window, 520 x 720. Its view is made with the window and goes with it;
// the view's dismissRequested() closes the window.
ApplicationWindow {
    id: root

    required property AppHandle app
    // The wizard's root view; empty while there is none.
    required property url viewUrl

    title: "Vellumtide"
    width: 520
    height: 720
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 720
    maximumHeight: 720
    color: Theme.windowBackground
    font: Theme.body

    Loader {
        id: viewLoader
        objectName: "onboardingLoader"
        anchors.fill: parent
        Component.onCompleted: {
            if (root.viewUrl.toString().length > 0)
                viewLoader.setSource(root.viewUrl, {app: root.app});
        }
    }

    Connections {
        target: viewLoader.item
        ignoreUnknownSignals: true
        function onDismissRequested() { root.close() }
    }
}
