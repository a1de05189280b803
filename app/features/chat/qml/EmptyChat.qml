import QtQuick
import Kalo.App

// An empty conversation: the 72 px assistant mark, "Ask the assistant" and
// the two lines under it, centred, scrolling when the window is short.
Flickable {
    id: empty
    objectName: "emptyChat"
    required property var page
    contentWidth: empty.width
    contentHeight: Math.max(empty.height, column.implicitHeight + 32)
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        width: Math.min(empty.width - 32, 420)
        anchors.centerIn: parent
        spacing: 14

        ZoometMark {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 72
        }
        Text {
            width: column.width
            text: empty.page.emptyTitle
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.Bold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: column.width
            text: empty.page.emptyText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
            font.family: Theme.fontFamily
            font.pixelSize: 15
            lineHeight: 1.3
        }
    }
}
