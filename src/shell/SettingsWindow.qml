import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.App

// The settings window: a toolbar of the five tabs (symbol over label) above a content area 600
// wide and 520 high that shows the selected tab's view. The view is made anew whenever its tab
// is chosen, and goes with the window.
ApplicationWindow {
    id: root

    required property AppHandle app
    required property SettingsTabSelection selection
    // False until launch has made the counter: a progress indicator stands in for the tab.
    required property bool ready

    readonly property int contentWidth: 600
    readonly property int contentHeight: 520
    // The least height the window is made on a small screen: every tab is laid out for 420.
    readonly property int leastHeight: toolbar.height + 420

    title: root.selection.selectedTitle
    width: root.contentWidth
    height: toolbar.height + root.contentHeight
    minimumWidth: root.contentWidth
    maximumWidth: root.contentWidth
    minimumHeight: toolbar.height + root.contentHeight
    maximumHeight: toolbar.height + root.contentHeight
    color: Theme.windowBackground
    font: Theme.body

    header: ToolBar {
        id: toolbar
        objectName: "settingsToolbar"
        implicitHeight: 64
        background: Rectangle {
            color: Theme.windowBackground
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.separator
            }
        }

        Row {
            anchors.centerIn: parent
            spacing: 2

            Repeater {
                model: root.selection.count

                delegate: ToolButton {
                    id: item
                    required property int index
                    readonly property bool selected: root.selection.selectedTab === index
                    readonly property string label: root.selection.title(index)

                    objectName: root.selection.toolbarItemIdentifier(index)
                    width: 72
                    height: 54
                    focusPolicy: Qt.TabFocus
                    Accessible.role: Accessible.PageTab
                    Accessible.name: item.label
                    Accessible.selected: item.selected

                    background: Rectangle {
                        radius: 6
                        color: item.selected ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.09)
                             : item.hovered ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.05)
                             : "transparent"
                        border.width: item.visualFocus ? 2 : 0
                        border.color: Theme.accent
                    }

                    contentItem: Column {
                        spacing: 3
                        topPadding: 4

                        Symbol {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: root.selection.symbolName(item.index)
                            size: 22
                            color: item.selected ? Theme.accent : Theme.secondary
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: item.label
                            font: Theme.subheadline
                            color: item.selected ? Theme.accent : Theme.secondary
                        }
                    }

                    onClicked: root.selection.select(item.index)
                }
            }
        }
    }

    Item {
        id: content
        objectName: "settingsContent"
        anchors.fill: parent

        BusyIndicator {
            visible: !root.ready
            running: visible
            width: root.contentWidth
            height: 400
            anchors.centerIn: parent
        }

        Loader {
            id: tabLoader
            objectName: "tabLoader"
            visible: root.ready
            anchors.top: parent.top
            anchors.horizontalCenter: parent.horizontalCenter
            width: root.contentWidth
            height: Math.max(420, content.height)

            function reload() {
                const url = root.ready ? root.selection.tabUrl(root.selection.selectedTab) : "";
                if (url.toString().length === 0) {
                    tabLoader.source = "";
                    return;
                }
                tabLoader.setSource(url, {app: root.app});
            }

            Component.onCompleted: reload()
        }

        Connections {
            target: root.selection
            function onSelectedTabChanged() { tabLoader.reload() }
        }
    }
}
