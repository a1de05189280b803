import QtQuick
import QtQuick.Controls
import Kalo.App

// The account sheet, a scrolling column top to bottom: outside the
// simplified layout the title "Account"; the layout's switch row, always
// drawn off, which switches the layout and closes the sheet; outside the
// simplified layout "Privacy policy" and the red delete row with, after a
// failed deletion, its message entering beneath it; last the version line
// in small grey type, or 16 px of space while there is none. A tap on the
// delete row asks for a confirmation first.
BottomSheet {
    id: sheet
    required property AccountSheetState model
    objectName: "accountSheet"
    readonly property real sideMargin: 20
    leftPadding: 0
    rightPadding: 0
    topPadding: 16
    bottomPadding: 16

    onAboutToShow: sheet.model.open()
    onAboutToHide: {
        confirm.close()
        sheet.model.close()
    }

    Connections {
        target: sheet.model
        function onCloseWanted() { sheet.close() }
        function onConfirmWanted() { confirm.open() }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        implicitHeight: column.height
        contentWidth: scroll.width
        contentHeight: column.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            objectName: "accountSheetColumn"
            x: sheet.sideMargin
            width: scroll.width - 2 * sheet.sideMargin
            spacing: 8

            Text {
                objectName: "accountSheetTitle"
                visible: !sheet.model.grannyMode
                width: column.width
                bottomPadding: 4
                text: sheet.model.title
                textFormat: Text.PlainText
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.Bold
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            SwitchRow {
                id: granny
                objectName: "granny-mode-switch"
                x: -granny.leftPadding
                width: column.width + granny.leftPadding + granny.rightPadding
                text: sheet.model.switchText
                checked: false
                enabled: !sheet.model.deleting
                onFlipped: sheet.model.flipGrannyMode()
            }

            AccountSheetRow {
                objectName: "privacyPolicy"
                visible: !sheet.model.grannyMode
                x: -leftPadding
                width: column.width + leftPadding + rightPadding
                glyph: "\uf132"  // shield
                text: sheet.model.privacyText
                onClicked: sheet.model.openPrivacyPolicy()
            }

            AccountSheetRow {
                objectName: "deleteAccount"
                visible: !sheet.model.grannyMode
                x: -leftPadding
                width: column.width + leftPadding + rightPadding
                glyph: "\uf1f8"  // trash
                tone: Theme.error
                text: sheet.model.deleteText
                subtitle: sheet.model.deleteSubtitle
                enabled: !sheet.model.deleting
                onClicked: sheet.model.askToDelete()
            }

            MotionSize {
                visible: !sheet.model.grannyMode
                width: column.width
                alignment: Qt.AlignTop | Qt.AlignHCenter
                Item {
                    width: column.width
                    height: failure.visible ? failure.implicitHeight : 0
                    MotionEntrance {
                        id: failure
                        visible: sheet.model.error.length > 0
                        width: column.width
                        offset: 5
                        key: sheet.model.error.length > 0
                        Text {
                            objectName: "accountError"
                            width: column.width
                            text: sheet.model.error
                            textFormat: Text.PlainText
                            color: Theme.error
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.AlertMessage
                            Accessible.name: text
                        }
                    }
                }
            }

            Item {
                width: column.width
                height: version.visible ? version.implicitHeight + 8 : 16
                Text {
                    id: version
                    objectName: "account-version"
                    visible: text.length > 0
                    anchors.bottom: parent.bottom
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: sheet.model.versionLine
                    textFormat: Text.PlainText
                    color: Theme.onSurfaceVariant
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
    }

    // "Delete your account?": "Cancel" or a tap outside answers no,
    // "Delete" yes.
    Popup {
        id: confirm
        objectName: "deleteConfirmation"
        property bool answered: false
        parent: Overlay.overlay
        x: Math.round((parent.width - width) / 2)
        y: Math.round((parent.height - height) / 2)
        width: Math.min(400, parent.width - 48)
        modal: true
        focus: true
        padding: 24
        onAboutToShow: confirm.answered = false
        onClosed: if (!confirm.answered) sheet.model.answer(false)
        function reply(yes) {
            confirm.answered = true
            confirm.close()
            sheet.model.answer(yes)
        }

        Overlay.modal: Rectangle { color: "#a6000000" }
        background: Rectangle {
            radius: 20
            color: Theme.surfaceContainerHigh
            border.width: 1
            border.color: Theme.outline
        }
        contentItem: Column {
            spacing: 14
            Text {
                objectName: "deleteConfirmationTitle"
                width: confirm.availableWidth
                text: sheet.model.confirmTitle
                textFormat: Text.PlainText
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                objectName: "deleteConfirmationWhat"
                width: confirm.availableWidth
                text: sheet.model.confirmWhat
                textFormat: Text.PlainText
                color: Theme.text
                opacity: 0.9
                font.family: Theme.fontFamily
                font.pixelSize: 14
                lineHeight: 1.25
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "deleteConfirmationWhatStays"
                width: confirm.availableWidth
                text: sheet.model.confirmWhatStays
                textFormat: Text.PlainText
                color: Theme.text
                opacity: 0.9
                font.family: Theme.fontFamily
                font.pixelSize: 14
                lineHeight: 1.25
                wrapMode: Text.Wrap
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                topPadding: 6
                FramedTextButton {
                    objectName: "deleteCancel"
                    text: sheet.model.cancelText
                    onClicked: confirm.reply(false)
                }
                DangerButton {
                    objectName: "deleteConfirm"
                    text: sheet.model.confirmText
                    onClicked: confirm.reply(true)
                }
            }
        }
    }

    // "Delete": the filled button in the alert red with a white label.
    component DangerButton: FilledButton {
        id: danger
        background: Rectangle {
            radius: 17
            color: danger.down ? Qt.darker(Theme.error, 1.15) : Theme.error
            // The keyboard focus in the light blue of every other button.
            FocusFrame {
                shown: danger.visualFocus
                radius: parent.radius
            }
        }
        contentItem: ActionPressScale {
            pressed: danger.down
            Label {
                anchors.fill: parent
                text: danger.text
                textFormat: Text.PlainText
                font: danger.font
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
