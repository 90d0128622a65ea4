import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// The two local models as a small table: name, description and source; download size and memory
// need; status; an action; and a delete button.
Item {
    id: root

    required property AppHandle app

    ModelTabViewModel {
        id: viewModel
        objectName: "modelTabViewModel"
        app: root.app
    }

    // The size column gives the status column the room for two lines of a failure that read
    // ("Server returned" over "HTTP 503"); the model column keeps its width.
    readonly property int sizeColumn: 90
    readonly property int statusColumn: 130
    readonly property int actionColumn: 80
    readonly property int deleteColumn: 36

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 16
            Layout.bottomMargin: 12

            Label {
                text: "AI Models"
                font: Theme.headline
                color: Theme.primary
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "memoryText"
                text: viewModel.memoryText
                font: Theme.caption
                color: Theme.secondary
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: headings.implicitHeight + 12
            color: Theme.windowBackground

            RowLayout {
                id: headings
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                spacing: 0

                Heading { text: "Model"; Layout.fillWidth: true }
                Heading { text: "Size / Memory"; Layout.preferredWidth: root.sizeColumn }
                Heading { text: "Status"; Layout.preferredWidth: root.statusColumn }
                Heading {
                    text: "Action"
                    Layout.preferredWidth: root.actionColumn
                    horizontalAlignment: Text.AlignHCenter
                }
                Item { Layout.preferredWidth: root.deleteColumn }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        ListView {
            id: list
            objectName: "modelList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: viewModel.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            delegate: Column {
                id: row
                required property var modelData
                width: list.width

                RowLayout {
                    id: rowLine
                    objectName: "row-" + row.modelData.variant
                    x: 20
                    width: row.width - 40
                    height: implicitHeight + 20
                    spacing: 0

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2

                        RowLayout {
                            spacing: 6
                            Label {
                                text: row.modelData.name
                                font.family: Theme.body.family
                                font.pixelSize: Theme.body.pixelSize
                                font.weight: row.modelData.isActive ? Font.DemiBold : Font.Normal
                                color: Theme.primary
                            }
                            Rectangle {
                                objectName: "activeBadge-" + row.modelData.variant
                                visible: row.modelData.isActive
                                radius: 3
                                color: Theme.accentFill
                                implicitWidth: activeText.implicitWidth + 10
                                implicitHeight: activeText.implicitHeight + 2
                                Label {
                                    id: activeText
                                    anchors.centerIn: parent
                                    text: "Active"
                                    font.family: Theme.caption2.family
                                    font.pixelSize: 9
                                    font.weight: Font.DemiBold
                                    color: "white"
                                }
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.description
                            elide: Text.ElideRight
                            font: Theme.subheadline
                            color: Theme.secondary
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.source
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: Theme.footnote
                            color: Theme.tertiary
                        }
                    }

                    ColumnLayout {
                        Layout.preferredWidth: root.sizeColumn
                        spacing: 1
                        Label {
                            text: row.modelData.size
                            font: Theme.subheadline
                            color: Theme.primary
                        }
                        Label {
                            text: row.modelData.memory
                            font: Theme.footnote
                            color: Theme.tertiary
                        }
                    }

                    Item {
                        id: statusCell
                        objectName: "status-" + row.modelData.variant
                        Layout.preferredWidth: root.statusColumn
                        implicitHeight: statusRow.implicitHeight

                        RowLayout {
                            id: statusRow
                            // A gutter before the action column.
                            width: parent.width - 6
                            spacing: 4

                            Label {
                                visible: row.modelData.status === "notDownloaded"
                                text: "Not downloaded"
                                font: Theme.subheadline
                                color: Theme.secondary
                            }
                            ProgressTrack {
                                objectName: "progress-" + row.modelData.variant
                                visible: row.modelData.status === "downloading"
                                Layout.preferredWidth: 50
                                value: row.modelData.progress
                            }
                            Label {
                                visible: row.modelData.status === "downloading"
                                text: row.modelData.percentText
                                font: Theme.footnote
                                color: Theme.secondary
                            }
                            Symbol {
                                visible: row.modelData.status === "downloaded"
                                name: "checkmark.circle.fill"
                                size: 10
                                color: Theme.green
                            }
                            Label {
                                visible: row.modelData.status === "downloaded"
                                text: "Downloaded"
                                font: Theme.subheadline
                                color: Theme.green
                            }
                            // A failure reads in place, on two lines; a longer one ends in an
                            // information button that shows it whole below the row (while the
                            // pointer rests on the button, or from a click to the next), clear
                            // of the row's name and the column headings.
                            Symbol {
                                visible: row.modelData.status === "failed"
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 1
                                name: "exclamationmark.triangle.fill"
                                size: 10
                                color: Theme.orange
                            }
                            Label {
                                id: failureText
                                objectName: "failure-" + row.modelData.variant
                                visible: row.modelData.status === "failed"
                                Layout.fillWidth: true
                                Layout.maximumWidth: statusRow.width - 14 - (failureInfo.visible ? failureInfo.width + 4 : 0)
                                text: row.modelData.message
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                elide: Text.ElideRight
                                maximumLineCount: 2
                                font: Theme.footnote
                                color: Theme.red
                                // The whole message, as plain text (the attached tooltip's text
                                // would take markup), in the theme's colours: an open tooltip
                                // keeps the palette it opened with.
                                ToolTip {
                                    id: failureTip
                                    objectName: "failureTip-" + row.modelData.variant
                                    property bool pinned: false
                                    readonly property bool wanted: failureInfo.visible && (pinned || failureInfo.hovered)
                                    parent: rowLine
                                    x: Math.max(0, Math.min(statusCell.x, rowLine.width - width))
                                    y: rowLine.height + 2
                                    width: Math.min(implicitWidth, 320)
                                    text: row.modelData.message
                                    onWantedChanged: wanted ? open() : close()
                                    onClosed: pinned = false
                                    contentItem: Text {
                                        text: failureTip.text
                                        textFormat: Text.PlainText
                                        font: failureTip.font
                                        wrapMode: Text.Wrap
                                        color: Theme.primary
                                    }
                                    background: Rectangle {
                                        radius: 4
                                        color: Theme.controlBackground
                                        border.color: Theme.separator
                                    }
                                }
                            }
                            AbstractButton {
                                id: failureInfo
                                objectName: "failureInfo-" + row.modelData.variant
                                visible: row.modelData.status === "failed" && failureText.truncated
                                Layout.alignment: Qt.AlignTop
                                implicitWidth: 14
                                implicitHeight: 14
                                hoverEnabled: true
                                focusPolicy: Qt.StrongFocus
                                Accessible.name: "Show the whole message"
                                contentItem: Symbol {
                                    name: "info.circle"
                                    size: 12
                                    color: Theme.secondary
                                }
                                onClicked: failureTip.pinned = !failureTip.pinned
                                Keys.onReturnPressed: clicked()
                            }
                            Item { Layout.fillWidth: true }
                        }
                    }

                    Item {
                        Layout.preferredWidth: root.actionColumn
                        implicitHeight: actionButton.implicitHeight

                        // Centred in its column; a label wider than the column ("Download Again",
                        // on a row with no delete button) starts at the column's left edge and runs
                        // into the empty delete column rather than over the status.
                        PushButton {
                            id: actionButton
                            objectName: "action-" + row.modelData.variant
                            anchors.verticalCenter: parent.verticalCenter
                            x: Math.max(0, (parent.width - width) / 2)
                            visible: row.modelData.action.length > 0
                            text: row.modelData.actionTitle
                            small: true
                            onClicked: viewModel.performAction(row.modelData.variant)
                        }
                    }

                    Item {
                        Layout.preferredWidth: root.deleteColumn
                        implicitHeight: 20

                        AbstractButton {
                            objectName: "delete-" + row.modelData.variant
                            anchors.centerIn: parent
                            visible: row.modelData.canDelete
                            implicitWidth: 20
                            implicitHeight: 20
                            Accessible.name: "Delete " + row.modelData.name
                            contentItem: Symbol {
                                name: "trash"
                                size: 12
                                color: Theme.red
                            }
                            onClicked: viewModel.deleteVariant(row.modelData.variant)
                        }
                    }
                }

                Rectangle {
                    x: 20
                    width: row.width - 20
                    height: 1
                    color: Theme.separator
                }
            }
        }
    }

    ConfirmationDialog {
        objectName: "switchConfirmation"
        shown: viewModel.hasPendingDownload
        title: viewModel.confirmationTitle
        message: viewModel.confirmationMessage
        confirmTitle: "Download"
        destructive: true
        onConfirmed: viewModel.confirmDownload()
        onClosed: viewModel.dismissDownload()
    }

    component Heading: Label {
        font.family: Theme.subheadline.family
        font.pixelSize: Theme.subheadline.pixelSize
        font.weight: Font.Medium
        color: Theme.secondary
    }
}
