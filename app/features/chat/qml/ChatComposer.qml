import QtQuick
import QtQuick.Controls
import Kalo.App

// The assistant chat's input box: a rounded box holding the photo draft
// (a 54 px thumbnail, "Photo attachment" and its remove button, its room
// growing and shrinking) over the input row: the attach button (a ring
// while a photo is being picked), the text field of one to two lines and
// the square send button. Enter sends, Shift+Enter starts a new line.
// Everything is disabled while the page is busy or picking; an empty text
// leaves the send button enabled, as the page ignores an empty message.
Rectangle {
    id: composer
    objectName: "chatComposer"
    required property var page  // the ChatPageState
    readonly property bool disabled: composer.page.busy || composer.page.picking

    implicitHeight: column.implicitHeight + 16
    radius: 24
    color: Theme.surfaceContainerLow
    border.width: 1
    border.color: field.activeFocus ? Theme.secondary : Theme.outline

    Column {
        id: column
        x: 8
        y: 8
        width: composer.width - 16
        spacing: 6

        MotionSize {
            width: column.width
            alignment: Qt.AlignBottom | Qt.AlignLeft
            Item {
                width: column.width
                height: composer.page.hasPendingPhoto ? draft.height : 0
                MotionEntrance {
                    id: draft
                    visible: composer.page.hasPendingPhoto
                    width: column.width
                    height: 62
                    offset: 5
                    key: composer.page.pendingPhoto
                    Row {
                        x: 4
                        y: 4
                        spacing: 12
                        JpegPicture {
                            objectName: "photoDraft"
                            width: 54
                            height: 54
                            crop: true
                            bytes: composer.page.pendingPhoto
                            Accessible.role: Accessible.Graphic
                            Accessible.name: composer.page.photoPreview
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: column.width - 54 - 40 - 36
                            text: composer.page.photoAttachment
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                        FramedIconButton {
                            id: remove
                            objectName: "removePhoto"
                            anchors.verticalCenter: parent.verticalCenter
                            text: "\uf00d"
                            font.family: Theme.iconFontFamily
                            enabled: !composer.disabled
                            Accessible.name: composer.page.removePhotoLabel
                            onClicked: composer.page.removePhoto()
                            HintToolTip {
                                visible: remove.hovered
                                text: composer.page.removePhotoLabel
                            }
                        }
                    }
                }
            }
        }

        Row {
            id: inputRow
            width: column.width
            spacing: 6

            FramedIconButton {
                id: attach
                objectName: "attachPhoto"
                anchors.bottom: parent.bottom
                text: composer.page.picking ? "" : "\uf030"
                font.family: Theme.iconFontFamily
                enabled: !composer.disabled
                Accessible.name: composer.page.attachLabel
                onClicked: composer.page.attach()
                ProgressRing {
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    lineWidth: 2.5
                    visible: composer.page.picking
                }
                HintToolTip {
                    visible: attach.hovered
                    text: composer.page.attachLabel
                }
            }

            Flickable {
                id: scroller
                anchors.bottom: parent.bottom
                width: inputRow.width - attach.width - send.width - 2 * inputRow.spacing
                readonly property real lineHeight: field.font.pixelSize * 1.35
                height: Math.min(field.implicitHeight, 2 * scroller.lineHeight + field.topPadding + field.bottomPadding)
                contentWidth: scroller.width
                contentHeight: field.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height

                TextArea {
                    id: field
                    objectName: "chatInput"
                    width: scroller.width
                    Component.onCompleted: text = composer.page.composerText
                    placeholderText: composer.page.messageHint
                    placeholderTextColor: Theme.onSurfaceVariant
                    color: Theme.text
                    selectionColor: Theme.primary
                    selectedTextColor: Theme.onPrimary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    wrapMode: TextEdit.Wrap
                    topPadding: 10
                    bottomPadding: 10
                    leftPadding: 6
                    rightPadding: 6
                    background: null
                    Accessible.name: composer.page.messageHint
                    onTextChanged: composer.page.composerText = text
                    onCursorRectangleChanged: {
                        // Keeps the caret in view once the text scrolls.
                        if (cursorRectangle.y < scroller.contentY)
                            scroller.contentY = cursorRectangle.y
                        else if (cursorRectangle.y + cursorRectangle.height > scroller.contentY + scroller.height)
                            scroller.contentY = cursorRectangle.y + cursorRectangle.height - scroller.height + bottomPadding
                    }
                    Keys.onReturnPressed: function(event) {
                        if (event.modifiers & Qt.ShiftModifier) {
                            event.accepted = false
                            return
                        }
                        composer.page.sendMessage()
                    }
                    Keys.onEnterPressed: function(event) { composer.page.sendMessage() }
                }
            }

            FilledButton {
                id: send
                objectName: "sendMessage"
                anchors.bottom: parent.bottom
                width: 44
                height: 44
                implicitWidth: 44
                leftPadding: 0
                rightPadding: 0
                enabled: !composer.disabled
                Accessible.name: composer.page.sendLabel
                onClicked: composer.page.sendMessage()
                contentItem: ActionPressScale {
                    pressed: send.down
                    IconGlyph {
                        anchors.centerIn: parent
                        glyph: "\uf1d8"
                        size: 17
                        color: ButtonStyles.filledContent(send.enabled)
                    }
                }
                HintToolTip {
                    visible: send.hovered
                    text: composer.page.sendLabel
                }
            }
        }
    }

    // The page's text follows the field, and the field a text the page sets
    // (a failed send gives it back, a send clears it).
    Connections {
        target: composer.page
        function onComposerTextChanged() {
            if (field.text !== composer.page.composerText)
                field.text = composer.page.composerText
        }
    }
}
