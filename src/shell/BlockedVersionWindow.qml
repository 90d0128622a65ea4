import QtQuick
import QtQuick.Controls
import Vellumtide.Ui

// The window shown while the running build is blocked: 450 x 400, above other windows, with no
// close button, and it refuses every request to close (Alt+F4 included). The application runs
// on behind it. On Wayland the compositor places it, nothing keeps it above other windows, and
// the title bar the toolkit draws there keeps its buttons; the close request is refused still.
ApplicationWindow {
    id: root

    required property string reason
    required property string currentVersion
    // Set by the application while its updater looks for the download page, and what came of it.
    property bool checking: false
    property string downloadMessage: ""
    // False once the updater found that the feed offers nothing to download.
    property bool downloadOffered: true
    signal downloadTapped()

    title: "Vellumtide"
    // At least 450 x 400, and as high as the reason needs: a long reason is never cut.
    width: 450
    height: Math.max(400, sheet.implicitHeight)
    minimumWidth: 450
    minimumHeight: height
    flags: Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowStaysOnTopHint
    color: Theme.windowBackground
    font: Theme.body

    onClosing: (close) => { close.accepted = false }

    BlockedVersionSheet {
        id: sheet
        anchors.fill: parent
        reason: root.reason
        currentVersion: root.currentVersion
        checking: root.checking
        downloadOffered: root.downloadOffered
        downloadMessage: root.downloadMessage
        onDownloadTapped: root.downloadTapped()
    }
}
