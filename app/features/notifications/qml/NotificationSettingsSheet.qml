import QtQuick
import Kalo.App

// The notice switches of the signed-in account as a bottom sheet, top to
// bottom: the title; while the desktop permission is not known to be
// granted, the hint and "Allow notifications"; while the switches load, a
// progress indicator; the switches once loaded, each flip stored at once
// and all of them disabled while a save runs; the error line in the alert
// red; and the footnote in small muted type. The column scrolls when the
// window is short, and its changes of height spread from the bottom edge.
// Every opening loads afresh.
BottomSheet {
    id: sheet
    required property NotificationSettingsModel model
    objectName: "notificationSettingsSheet"
    // The column keeps 20 px from the sides itself, so that the switch rows'
    // highlight can reach into that margin while their texts line up with
    // the title.
    readonly property real sideMargin: 20
    leftPadding: 0
    rightPadding: 0
    topPadding: 16
    bottomPadding: 20

    onAboutToShow: sheet.model.open()
    onAboutToHide: sheet.model.close()

    Flickable {
        id: scroll
        objectName: "notificationSettingsScroll"
        anchors.fill: parent
        implicitHeight: size.implicitHeight
        contentWidth: scroll.width
        contentHeight: size.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        MotionSize {
            id: size
            width: scroll.width
            alignment: Qt.AlignBottom | Qt.AlignHCenter

            Item {
                width: scroll.width
                height: column.height

                Column {
                    id: column
                    objectName: "notificationSettingsColumn"
                    x: sheet.sideMargin
                    width: scroll.width - 2 * sheet.sideMargin
                    spacing: 16

                    Text {
                        objectName: "notificationSettingsTitle"
                        width: column.width
                        text: sheet.model.title
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.family: Theme.fontFamily
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    Column {
                        objectName: "notificationPermission"
                        width: column.width
                        visible: sheet.model.showsHint
                        spacing: 12
                        Text {
                            objectName: "notificationHint"
                            width: parent.width
                            text: sheet.model.hint
                            textFormat: Text.PlainText
                            color: Theme.text
                            opacity: 0.9
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            lineHeight: 1.2
                            wrapMode: Text.Wrap
                        }
                        TonalButton {
                            objectName: "allowNotifications"
                            text: sheet.model.allowText
                            onClicked: sheet.model.allow()
                        }
                    }

                    ProgressRing {
                        objectName: "notificationProgress"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: sheet.model.loading
                    }

                    Column {
                        objectName: "notificationSwitches"
                        width: column.width
                        visible: sheet.model.loaded
                        spacing: 4
                        Repeater {
                            model: sheet.model.keys
                            // qmllint disable unqualified
                            MotionEntrance {
                                id: entry
                                required property string modelData
                                width: column.width
                                offset: 5
                                SwitchRow {
                                    objectName: "switch_" + entry.modelData
                                    id: row
                                    x: -row.leftPadding
                                    width: entry.width + row.leftPadding + row.rightPadding
                                    text: sheet.model.titles[entry.modelData] ?? ""
                                    subtitle: sheet.model.subtitles[entry.modelData] ?? ""
                                    checked: sheet.model.values[entry.modelData] ?? true
                                    enabled: !sheet.model.busy
                                    onFlipped: function(on) { sheet.model.toggle(entry.modelData, on) }
                                }
                            }
                            // qmllint enable unqualified
                        }
                    }

                    Text {
                        objectName: "notificationError"
                        width: column.width
                        visible: text.length > 0
                        text: sheet.model.error
                        textFormat: Text.PlainText
                        color: Theme.error
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }

                    Text {
                        objectName: "notificationFootnote"
                        width: column.width
                        text: sheet.model.footnote
                        textFormat: Text.PlainText
                        color: Theme.onSurfaceVariant
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
