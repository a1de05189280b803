import QtQuick
import Kalo.App

// The footer's way into the chats: the 62 px assistant mark with its
// rings, its tooltip, and a badge with the count of unread support
// messages while there are any. A tap takes the keyboard focus from the
// field that has it, then opens the support chat while the badge shows,
// else the assistant chat (as a guest on the sign-in screens). Given the
// screen's name and its VPN word, which the assistant chat hears of.
Item {
    id: bubble
    required property string screen
    required property string vpn
    readonly property ChatBubbleState state: ChatBubbleHost.bubble
    readonly property int count: bubble.state ? bubble.state.count : 0
    objectName: "chatBubble"
    implicitWidth: 62
    implicitHeight: 62

    ZoometMark {
        id: mark
        anchors.fill: parent
        size: 62
        tappable: true
        accessibleName: bubble.state ? bubble.state.tooltip : ""
        onTapped: {
            const focused = bubble.Window.activeFocusItem
            if (focused)
                focused.focus = false
            if (bubble.state)
                bubble.state.tap(bubble, bubble.screen, bubble.vpn)
        }
        HoverHandler { id: hover }
        // The count badge at the mark's top right.
        decoration: Rectangle {
            objectName: "chatBadge"
            visible: bubble.count > 0
            x: mark.size - width + 4
            y: -4
            height: 20
            width: Math.max(20, badgeText.implicitWidth + 10)
            radius: 10
            color: Theme.error
            border.width: 1.5
            border.color: Theme.background
            Accessible.ignored: true
            Text {
                id: badgeText
                objectName: "chatBadgeText"
                anchors.centerIn: parent
                text: bubble.count > 999 ? "999+" : String(bubble.count)
                textFormat: Text.PlainText
                color: Theme.onError
                font.family: Theme.fontFamily
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }
        }
        HintToolTip {
            visible: hover.hovered && text.length > 0
            text: mark.accessibleName
        }
    }
}
