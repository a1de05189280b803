import QtQuick
import Kalo.App

// The frame of every full screen, top to bottom: a top bar (only with
// `actions`), the body filling the rest, and a footer with the maker's
// notice and, on a named screen, the assistant bubble. A top bar of at
// least 480 px holds flags, update notice and actions in one row; a
// narrower one puts the update notice under the flags and the actions,
// the actions scaled down to fit. Without actions the update notice
// floats at the top left. The home screen stands on the star background.
Rectangle {
    id: root
    default property alias body: bodySlot.data
    // "home", "login", "code" or empty: a named screen has the bubble.
    property string screen: ""
    // The VPN state word handed to the assistant.
    property string vpn: "unknown"
    // The top bar's content; no top bar without it.
    property alias actions: actionsSlot.data
    // The language flags, at the start of the top bar.
    property alias flags: flagsSlot.data

    // How far the bubble reaches up into the body: content there keeps
    // clear of it.
    readonly property real bubbleOverhang: root.screen !== "" ? Math.max(0, bubble.height + 10 - footer.height) : 0
    readonly property bool hasActions: actionsSlot.children.length > 0
    readonly property bool hasFlags: flagsSlot.children.length > 0
    readonly property bool oneRow: FrameRule.topBarInOneRow(topBar.width)
    color: Theme.background

    CosmicBackground {
        anchors.fill: parent
        visible: root.screen === "home"
        stars: 52
    }

    Item {
        id: topBar
        objectName: "topBar"
        visible: root.hasActions
        x: 12
        y: 0
        width: root.width - 24
        height: root.hasActions ? (root.oneRow ? firstRow : firstRow + notice.height) : 0
        readonly property real firstRow: Math.max(flagsSlot.height, actionsBox.height, root.oneRow ? notice.height : 0)
        // What the actions may take in the two-row layout: the row less the flags.
        readonly property real actionsRoom: Math.max(0, topBar.width - (root.hasFlags ? flagsSlot.width : 0))
        readonly property real actionsScale: root.oneRow || actionsSlot.width <= 0 ? 1
            : Math.min(1, topBar.actionsRoom / actionsSlot.width)

        Item {
            id: flagsSlot
            objectName: "flagsSlot"
            y: (topBar.firstRow - height) / 2
            width: childrenRect.width
            height: childrenRect.height
        }
        Item {
            id: actionsBox
            x: topBar.width - width
            y: (topBar.firstRow - height) / 2
            width: actionsSlot.width * topBar.actionsScale
            height: actionsSlot.height * topBar.actionsScale
            Item {
                id: actionsSlot
                objectName: "actionsSlot"
                width: childrenRect.width
                height: childrenRect.height
                scale: topBar.actionsScale
                transformOrigin: Item.TopLeft
            }
        }
    }

    // The update notice: in the top bar's row after the flags, under that
    // row on a narrow bar, or floating at the top left without a bar.
    UpdateNotice {
        id: notice
        x: root.hasActions && root.oneRow ? topBar.x + (root.hasFlags ? flagsSlot.width + 8 : 0) : 12
        y: !root.hasActions ? 0 : (root.oneRow ? (topBar.firstRow - height) / 2 : topBar.firstRow)
        width: root.hasActions && root.oneRow
            ? Math.max(0, topBar.width - (root.hasFlags ? flagsSlot.width + 8 : 0) - actionsBox.width)
            : root.width - 24
        z: 2
    }

    Item {
        id: bodySlot
        objectName: "body"
        y: topBar.height
        width: root.width
        height: Math.max(0, footer.y - y)
    }

    Item {
        id: footer
        objectName: "footer"
        x: 12
        y: root.height - height - 10
        width: root.width - 24
        height: maker.implicitHeight + 5
        // Clear of the bubble on both sides, so the notice stays centred.
        readonly property real clearance: root.screen !== "" ? 70 : 0

        Text {
            id: maker
            objectName: "makerNotice"
            x: footer.clearance + (footer.width - 2 * footer.clearance - width) / 2
            y: 5
            text: FrameRule.makerNotice
            textFormat: Text.PlainText
            color: "#ff8c8cae"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            wrapMode: Text.NoWrap
            scale: Math.min(1, Math.max(0, footer.width - 2 * footer.clearance) / Math.max(1, implicitWidth))
        }
        ChatBubble {
            id: bubble
            visible: root.screen !== ""
            x: footer.width - width - 4
            y: footer.height - height - 10
            screen: root.screen
            vpn: root.vpn
        }
    }
}
