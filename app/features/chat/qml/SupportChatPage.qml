import QtQuick
import QtQuick.Controls
import Kalo.App

// The written conversation with support: an app bar titled "Support", the
// messages from the newest at the bottom upwards ("Support" or "You" over
// each, its text selectable), "Older messages" at the top while the
// service has more, the error with the support address, and the input row.
// Empty and see-through while another account, or none, is signed in. The
// list tells the page where its rows are on screen after every scroll and
// every load, so that the page marks what was seen.
Item {
    id: support
    objectName: "supportChatPage"
    required property SupportChatState page
    required property PageStack stack

    Rectangle {
        anchors.fill: parent
        visible: support.page.shown
        color: Theme.background
    }

    Item {
        id: content
        visible: support.page.shown
        anchors.fill: parent

        Item {
            id: appBar
            width: content.width
            height: 60
            FramedIconButton {
                id: back
                objectName: "supportBack"
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "\uf060"
                font.family: Theme.iconFontFamily
                Accessible.name: qsTranslate("QPlatformTheme", "Back")
                onClicked: support.stack.pop()
            }
            Text {
                objectName: "supportTitle"
                x: back.x + back.width + 12
                width: content.width - x - 16
                anchors.verticalCenter: parent.verticalCenter
                text: support.page.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }

        ListView {
            id: list
            objectName: "supportMessages"
            y: appBar.height
            width: content.width
            height: errorBox.y - y
            verticalLayoutDirection: ListView.BottomToTop
            leftMargin: 16
            rightMargin: 16
            topMargin: 8
            bottomMargin: 8
            spacing: 12
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: support.page.rows
            // qmllint disable unqualified
            delegate: Column {
                id: row
                required property var key
                required property bool staff
                required property string content
                objectName: "supportRow"
                width: list.width - list.leftMargin - list.rightMargin
                spacing: 3
                Text {
                    text: row.staff ? support.page.title : support.page.youLabel
                    textFormat: Text.PlainText
                    color: row.staff ? Theme.accent : Theme.onSurfaceVariant
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
                TextEdit {
                    width: row.width
                    text: row.content
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: Theme.text
                    selectionColor: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                }
                onYChanged: list.report()
                onHeightChanged: list.report()
            }
            // At the top of a bottom-up list: the way to older messages.
            footer: Item {
                width: list.width - list.leftMargin - list.rightMargin
                height: support.page.more ? 48 : 0
                FramedTextButton {
                    objectName: "olderMessages"
                    anchors.centerIn: parent
                    visible: support.page.more
                    text: support.page.olderLabel
                    onClicked: support.page.loadOlder()
                }
            }
            // qmllint enable unqualified
            onContentYChanged: list.report()
            onHeightChanged: list.report()

            // Where the list and its laid-out rows are in the window.
            function report() {
                const area = list.mapToItem(null, 0, 0, list.width, list.height)
                const rows = []
                for (let i = 0; i < list.contentItem.children.length; ++i) {
                    const child = list.contentItem.children[i]
                    if (child.objectName !== "supportRow" || !child.visible)
                        continue
                    const box = child.mapToItem(null, 0, 0, child.width, child.height)
                    rows.push({ key: child.key, x: box.x, y: box.y, width: box.width, height: box.height })
                }
                support.page.reportGeometry(area, rows)
            }
        }

        Column {
            id: errorBox
            y: inputRow.y - height - (support.page.error.length > 0 ? 8 : 0)
            x: 16
            width: content.width - 32
            spacing: 4
            visible: support.page.error.length > 0
            height: visible ? implicitHeight : 0
            Text {
                objectName: "supportError"
                width: parent.width
                text: support.page.error
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.error
                font.family: Theme.fontFamily
                font.pixelSize: 14
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            TextEdit {
                objectName: "supportEmail"
                width: parent.width
                text: support.page.supportEmail
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                horizontalAlignment: TextEdit.AlignHCenter
                color: Theme.accent
                selectionColor: Theme.primary
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
        }

        Rectangle {
            id: inputRow
            x: 12
            y: content.height - height - 12
            width: content.width - 24
            height: Math.max(56, field.height + 12)
            radius: 24
            color: Theme.surfaceContainerLow
            border.width: 1
            border.color: field.activeFocus ? Theme.secondary : Theme.outline

            Flickable {
                id: scroller
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                width: inputRow.width - send.width - 24
                height: Math.min(field.implicitHeight, 2 * field.font.pixelSize * 1.35 + 20)
                contentWidth: width
                contentHeight: field.implicitHeight
                clip: true
                interactive: contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                TextArea {
                    id: field
                    objectName: "supportInput"
                    width: scroller.width
                    placeholderText: support.page.hint
                    placeholderTextColor: Theme.onSurfaceVariant
                    color: Theme.text
                    selectionColor: Theme.primary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    wrapMode: TextEdit.Wrap
                    readOnly: support.page.sending
                    topPadding: 10
                    bottomPadding: 10
                    background: null
                    Accessible.name: support.page.hint
                    Component.onCompleted: text = support.page.input
                    // The page keeps the text to its limit.
                    onTextChanged: {
                        const kept = support.page.editInput(text)
                        if (kept !== text)
                            text = kept
                    }
                }
            }
            FramedIconButton {
                id: send
                objectName: "supportSend"
                anchors.right: parent.right
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: "\uf1d8"
                font.family: Theme.iconFontFamily
                enabled: !support.page.sending
                Accessible.name: support.page.sendLabel
                onClicked: support.page.sendInput()
                HintToolTip {
                    visible: send.hovered
                    text: support.page.sendLabel
                }
            }
        }
    }

    Connections {
        target: support.page
        function onInputChanged() {
            if (field.text !== support.page.input)
                field.text = support.page.input
        }
        function onMeasureWanted() { list.report() }
        function onJumpToNewest() { list.positionViewAtBeginning() }
    }
}
