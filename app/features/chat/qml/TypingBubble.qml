import QtQuick
import Kalo.App

// The assistant's answer on its way: a small assistant bubble at the left
// holding a spinning ring.
Item {
    id: typing
    objectName: "typingBubble"
    property real listWidth: 400
    width: typing.listWidth
    height: body.height + 10

    BubbleBackground {
        id: body
        user: false
        radius: 18
        width: 64
        height: 42
        ProgressRing {
            anchors.centerIn: parent
            width: 20
            height: 20
            lineWidth: 2.5
        }
    }
}
