import QtQuick
import Kalo.App

// The conversation with the assistant, full page on the starry background:
// the app bar (back, the 35 px mark and "KaloZuna assistant", "Message
// support" when signed in, "New conversation"), the messages or the empty
// state or the loading ring, the error with the way to the Telegram bot,
// and the composer. At most 690 px wide, centred. Once its account has
// changed it shows nothing while it goes.
Item {
    id: chat
    objectName: "chatPage"
    required property ChatPageState page
    required property PageStack stack

    CosmicBackground {
        anchors.fill: parent
        stars: 130
    }

    Item {
        id: content
        visible: chat.page.shown
        width: Math.min(chat.width, 690)
        height: chat.height
        anchors.horizontalCenter: parent.horizontalCenter

        Item {
            id: appBar
            width: content.width
            height: 60

            FramedIconButton {
                id: back
                objectName: "chatBack"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "\uf060"
                font.family: Theme.iconFontFamily
                Accessible.name: qsTranslate("QPlatformTheme", "Back")
                onClicked: chat.stack.pop()
            }
            ZoometMark {
                id: titleMark
                x: back.x + back.width + 6
                anchors.verticalCenter: parent.verticalCenter
                size: 35
            }
            Text {
                objectName: "chatTitle"
                x: titleMark.x + titleMark.width + 10
                width: actions.x - x - 8
                anchors.verticalCenter: parent.verticalCenter
                text: chat.page.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 17
                font.weight: Font.Bold
                font.letterSpacing: -0.35
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Row {
                id: actions
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                FramedIconButton {
                    id: support
                    objectName: "messageSupport"
                    visible: !chat.page.guest
                    text: "\uf0e6"
                    font.family: Theme.iconFontFamily
                    Accessible.name: chat.page.supportLabel
                    onClicked: chat.page.openSupport(chat)
                    HintToolTip {
                        visible: support.hovered
                        text: chat.page.supportLabel
                    }
                }
                FramedIconButton {
                    id: reset
                    objectName: "newConversation"
                    text: "\uf021"
                    font.family: Theme.iconFontFamily
                    enabled: chat.page.canReset
                    Accessible.name: chat.page.resetLabel
                    onClicked: chat.page.newConversation()
                    HintToolTip {
                        visible: reset.hovered
                        text: chat.page.resetLabel
                    }
                }
            }
        }

        Item {
            id: messagesArea
            y: appBar.height
            width: content.width
            height: errorArea.y - y

            ProgressRing {
                objectName: "chatLoading"
                anchors.centerIn: parent
                visible: chat.page.loading
            }

            ListView {
                id: list
                objectName: "chatMessages"
                anchors.fill: parent
                visible: !chat.page.loading && chat.page.messages.count > 0
                leftMargin: 12
                rightMargin: 12
                topMargin: 16
                bottomMargin: 8
                clip: true
                reuseItems: false
                boundsBehavior: Flickable.StopAtBounds
                model: chat.page.messages
                // qmllint disable unqualified
                delegate: Item {
                    id: entry
                    required property int index
                    required property var key
                    required property bool user
                    required property string content
                    required property bool hasPhoto
                    required property bool hasPreview
                    required property var preview
                    required property var actions
                    required property bool recent
                    width: list.width - list.leftMargin - list.rightMargin
                    height: message.height
                    MotionEntrance {
                        anchors.fill: parent
                        offset: 5
                        // The last two enter; one that replaces another enters anew.
                        enters: entry.recent
                        key: entry.key + ":" + entry.content
                        ChatMessageBubble {
                            id: message
                            page: chat.page
                            listWidth: entry.width
                            pageWidth: chat.width
                            user: entry.user
                            content: entry.content
                            hasPhoto: entry.hasPhoto
                            hasPreview: entry.hasPreview
                            preview: entry.preview
                            actions: entry.actions
                        }
                    }
                }
                footer: MotionEntrance {
                    width: list.width - list.leftMargin - list.rightMargin
                    height: chat.page.sending ? typing.height : 0
                    visible: chat.page.sending
                    offset: 5
                    key: chat.page.sending ? "typing" : ""
                    TypingBubble {
                        id: typing
                        listWidth: parent.width
                    }
                }
                // qmllint enable unqualified

                NumberAnimation {
                    id: glide
                    target: list
                    property: "contentY"
                    duration: 250
                    easing.type: Easing.OutCubic
                }
                function toEnd() {
                    const end = Math.max(list.originY - list.topMargin,
                                         list.originY + list.contentHeight + list.bottomMargin - list.height)
                    glide.stop()
                    if (ReducedMotion.on) {
                        list.contentY = end
                    } else {
                        glide.from = list.contentY
                        glide.to = end
                        glide.start()
                    }
                }
            }

            MotionEntrance {
                anchors.fill: parent
                visible: !chat.page.loading && chat.page.messages.count === 0
                offset: 5
                key: visible
                EmptyChat {
                    anchors.fill: parent
                    page: chat.page
                }
            }
        }

        MotionSize {
            id: errorArea
            y: composer.y - height - 6
            width: content.width
            alignment: Qt.AlignTop | Qt.AlignHCenter
            Item {
                width: content.width
                height: chat.page.error.length > 0 ? errorBox.height : 0
                MotionEntrance {
                    id: errorBox
                    visible: chat.page.error.length > 0
                    width: content.width
                    height: errorColumn.height
                    offset: 5
                    key: chat.page.error
                    Column {
                        id: errorColumn
                        width: content.width - 32
                        x: 16
                        spacing: 2
                        Text {
                            objectName: "chatError"
                            width: parent.width
                            text: chat.page.error
                            textFormat: Text.PlainText
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            color: Theme.error
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            Accessible.role: Accessible.AlertMessage
                            Accessible.name: text
                        }
                        FramedTextButton {
                            objectName: "openBot"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: chat.page.botLabel
                            onClicked: chat.page.openBot()
                        }
                    }
                }
            }
        }

        ChatComposer {
            id: composer
            x: 12
            y: content.height - height - 12
            width: content.width - 24
            page: chat.page
        }
    }

    Connections {
        target: chat.page
        function onJumpToBottomWanted() { list.toEnd() }
    }
}
