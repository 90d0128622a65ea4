import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vellumtide.Ui
import Vellumtide.Settings

// The processing log, one calendar day at a time over today and the six days before, with the
// decision taken for each message; a click on a line shows the full sender and the reasoning.
Item {
    id: root

    required property AppHandle app
    // The one expanded row's entry id; it survives day changes and reloads.
    property string expandedEntryId: ""

    readonly property color gray: Theme.secondary

    ProcessingLogViewModel {
        id: viewModel
        objectName: "processingLogViewModel"
        app: root.app
        Component.onCompleted: viewModel.loadEntries()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Loading.
        ColumnLayout {
            objectName: "loadingState"
            visible: viewModel.isLoading
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Accessible.name: "Loading processing log"

            Item { Layout.fillHeight: true; Layout.fillWidth: true }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                running: viewModel.isLoading
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "Loading..."
                font: Theme.caption
                color: Theme.secondary
            }
            Item { Layout.fillHeight: true; Layout.fillWidth: true }
        }

        // An empty log.
        ColumnLayout {
            objectName: "emptyLogState"
            visible: !viewModel.isLoading && !viewModel.hasEntries
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: "No emails processed yet. Processed emails will appear here with decisions and reasoning."

            Item { Layout.fillHeight: true; Layout.fillWidth: true }
            Symbol {
                Layout.alignment: Qt.AlignHCenter
                name: "tray"
                size: 48
                color: Theme.secondary
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "No emails processed yet"
                font: Theme.headline
                color: Theme.primary
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 440
                text: "Processed emails will appear here with decisions and reasoning."
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font: Theme.caption
                color: Theme.secondary
            }
            Item { Layout.fillHeight: true; Layout.fillWidth: true }
        }

        // The day bar, the column header and the day's entries.
        ColumnLayout {
            objectName: "logState"
            visible: !viewModel.isLoading && viewModel.hasEntries
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Rectangle {
                objectName: "dayBar"
                Layout.fillWidth: true
                implicitHeight: dayBar.implicitHeight + 16
                color: Qt.rgba(root.gray.r, root.gray.g, root.gray.b, 0.07)

                RowLayout {
                    id: dayBar
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 8

                    DayButton {
                        objectName: "previousDayButton"
                        symbol: "chevron.left"
                        enabled: viewModel.canGoToPreviousDay
                        Accessible.name: "Previous day"
                        onClicked: viewModel.goToPreviousDay()
                    }
                    Item { Layout.fillWidth: true }
                    Label {
                        objectName: "dayTitle"
                        text: viewModel.selectedDayTitle
                        textFormat: Text.PlainText
                        font.family: Theme.body.family
                        font.pixelSize: Theme.body.pixelSize
                        font.weight: Font.DemiBold
                        color: Theme.primary
                        Accessible.name: "Viewing " + viewModel.selectedDayTitle
                    }
                    Item { Layout.fillWidth: true }
                    DayButton {
                        objectName: "nextDayButton"
                        symbol: "chevron.right"
                        enabled: viewModel.canGoToNextDay
                        Accessible.name: "Next day"
                        onClicked: viewModel.goToNextDay()
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0
                Accessible.name: "Processing log for " + viewModel.selectedDayTitle

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: header.implicitHeight + 12
                    color: Qt.rgba(root.gray.r, root.gray.g, root.gray.b, 0.1)

                    RowLayout {
                        id: header
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 0

                        HeaderLabel { text: "Time"; Layout.preferredWidth: 80 }
                        HeaderLabel { text: "From"; Layout.preferredWidth: 140 }
                        HeaderLabel { text: "Subject"; Layout.fillWidth: true }
                        HeaderLabel {
                            text: "Decision"
                            Layout.preferredWidth: 60
                            horizontalAlignment: Text.AlignHCenter
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

                ColumnLayout {
                    objectName: "emptyDayState"
                    visible: viewModel.dayRows.length === 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 8
                    Accessible.role: Accessible.StaticText
                    Accessible.name: viewModel.emptyDayText

                    Item { Layout.fillHeight: true; Layout.fillWidth: true }
                    Symbol {
                        Layout.alignment: Qt.AlignHCenter
                        name: "calendar.badge.minus"
                        size: 32
                        color: Theme.secondary
                    }
                    Label {
                        objectName: "emptyDayText"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 520
                        text: viewModel.emptyDayText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        font: Theme.callout
                        color: Theme.secondary
                    }
                    Item { Layout.fillHeight: true; Layout.fillWidth: true }
                }

                ListView {
                    id: list
                    objectName: "entryList"
                    visible: viewModel.dayRows.length > 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: viewModel.dayRows
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                    delegate: Column {
                        id: rowItem
                        required property var modelData
                        width: list.width

                        CompactLogEntryRow {
                            objectName: "entry-" + rowItem.modelData.id
                            width: rowItem.width
                            entry: rowItem.modelData
                            isExpanded: root.expandedEntryId === rowItem.modelData.id
                            onTapped: root.expandedEntryId =
                                root.expandedEntryId === rowItem.modelData.id ? "" : rowItem.modelData.id
                        }
                        Rectangle {
                            x: 12
                            width: rowItem.width - 12
                            height: 1
                            color: Theme.separator
                        }
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.separator }

        RowLayout {
            objectName: "privacyFooter"
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            Accessible.name: "Privacy: Processing log stored locally. Last 7 days."

            Symbol {
                name: "lock.shield"
                size: 12
                color: Theme.secondary
            }
            Label {
                text: "Stored locally. Last 7 days."
                font: Theme.caption
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
        }
    }

    ConfirmationDialog {
        objectName: "errorAlert"
        shown: viewModel.hasError
        title: "Error"
        message: viewModel.errorMessage.length > 0 ? viewModel.errorMessage : "An error occurred"
        cancelTitle: ""
        confirmTitle: "OK"
        onClosed: viewModel.clearError()
    }

    component DayButton: AbstractButton {
        id: dayButton
        property string symbol
        implicitWidth: 22
        implicitHeight: 22
        contentItem: Symbol {
            name: dayButton.symbol
            size: 12
            color: dayButton.enabled ? Theme.primary : Theme.tertiary
        }
    }

    component HeaderLabel: Label {
        font.family: Theme.subheadline.family
        font.pixelSize: Theme.subheadline.pixelSize
        font.weight: Font.Medium
        color: Theme.secondary
    }
}
