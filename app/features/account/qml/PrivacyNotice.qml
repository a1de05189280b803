import QtQuick
import Kalo.App

// The first-start notice of what the app uses and why, in the frame with
// the language flags as its top bar and no assistant bubble. One column,
// at most 450 px wide and centred: the title, the lead line, the six items
// and the closing line scroll when the window is short; the privacy-policy
// link and "Continue" under them always show, and "Continue" holds the
// keyboard focus from the start. Every text follows the language at once.
AutoScaffold {
    id: root
    required property PrivacyNoticeModel notice
    required property LanguageFlagsModel languageFlags
    objectName: "privacyNotice"
    actions: [
        LanguageFlags { flags: root.languageFlags }
    ]

    // One item: its violet icon, a 12 px gap, and its title over its text.
    component NoticeItem: Row {
        id: noticeItem
        required property string icon
        required property string title
        required property string text
        spacing: 12

        IconGlyph {
            objectName: "itemIcon"
            y: 1
            glyph: noticeItem.icon
            size: 22
            color: Theme.secondary
        }
        Column {
            width: noticeItem.width - 22 - noticeItem.spacing
            spacing: 2
            Text {
                objectName: "itemTitle"
                width: parent.width
                text: noticeItem.title
                textFormat: Text.PlainText
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "itemText"
                width: parent.width
                text: noticeItem.text
                textFormat: Text.PlainText
                color: Theme.onSurfaceVariant
                font.family: Theme.fontFamily
                font.pixelSize: 13
                lineHeight: 1.15
                wrapMode: Text.Wrap
            }
        }
    }

    Item {
        id: page
        anchors.fill: parent
        readonly property real columnWidth: Math.max(0, Math.min(450, page.width - 40))
        readonly property real columnX: (page.width - page.columnWidth) / 2
        // The scrolling part takes what the buttons leave; the whole column
        // stands in the middle when it fits.
        readonly property real room: Math.max(0, page.height - 2 * 8 - buttons.height - 8)
        readonly property real scrollHeight: Math.min(content.height, page.room)
        readonly property real columnY: (page.height - page.scrollHeight - 8 - buttons.height) / 2

        Flickable {
            id: scroll
            objectName: "privacyScroll"
            x: page.columnX
            y: page.columnY
            width: page.columnWidth
            height: page.scrollHeight
            contentWidth: width
            contentHeight: content.height
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: content
                width: scroll.width
                topPadding: 8
                bottomPadding: 12

                Text {
                    objectName: "privacyTitle"
                    width: content.width
                    text: root.notice.title
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: 26
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 8 }
                Text {
                    objectName: "privacyLead"
                    width: content.width
                    text: root.notice.lead
                    textFormat: Text.PlainText
                    color: Theme.onSurfaceVariant
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 18 }
                Column {
                    width: content.width
                    spacing: 10
                    Repeater {
                        model: root.notice.items
                        NoticeItem {
                            id: row
                            required property var modelData
                            width: row.parent ? row.parent.width : 0
                            icon: row.modelData.icon
                            title: row.modelData.title
                            text: row.modelData.text
                        }
                    }
                }
                Item { width: 1; height: 18 }
                Text {
                    objectName: "privacyClosing"
                    width: content.width
                    text: root.notice.closing
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    lineHeight: 1.15
                    wrapMode: Text.Wrap
                }
            }
        }

        // The scrolling part fades into the page where more lies beyond it.
        readonly property color clear: Qt.rgba(Theme.background.r, Theme.background.g, Theme.background.b, 0)
        Rectangle {
            objectName: "privacyFadeTop"
            visible: scroll.contentY > 1
            x: scroll.x
            y: scroll.y
            width: scroll.width
            height: 24
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.background }
                GradientStop { position: 1; color: page.clear }
            }
        }
        Rectangle {
            objectName: "privacyFadeBottom"
            visible: scroll.contentY < scroll.contentHeight - scroll.height - 1
            x: scroll.x
            y: scroll.y + scroll.height - height
            width: scroll.width
            height: 24
            gradient: Gradient {
                GradientStop { position: 0; color: page.clear }
                GradientStop { position: 1; color: Theme.background }
            }
        }

        // Where the scrolling part stands, while there is more than shows.
        Rectangle {
            objectName: "privacyScrollMark"
            visible: scroll.contentHeight > scroll.height + 1
            x: scroll.x + scroll.width + 8
            y: scroll.y + scroll.visibleArea.yPosition * scroll.height
            width: 3
            height: scroll.visibleArea.heightRatio * scroll.height
            radius: 1.5
            color: Theme.secondary
            opacity: 0.6
        }

        Column {
            id: buttons
            x: page.columnX
            y: scroll.y + scroll.height + 8
            width: page.columnWidth
            spacing: 6

            FramedTextButton {
                objectName: "privacyPolicy"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, buttons.width)
                text: root.notice.policyLabel
                onClicked: root.notice.openPolicy()
            }
            FilledButton {
                id: continueButton
                objectName: "acceptPrivacy"
                width: buttons.width
                text: root.notice.continueLabel
                onClicked: root.notice.accept()
                Keys.onReturnPressed: continueButton.clicked()
                Keys.onEnterPressed: continueButton.clicked()
            }
        }
    }

    Component.onCompleted: continueButton.forceActiveFocus(Qt.TabFocusReason)
}
