import QtQuick
import Kalo.App

// The app's full pages above the gate's screen, the newest on top and the
// only one drawn; each enters from slightly below. Escape goes back. A
// support page whose account has gone is empty and covers nothing, so the
// gate's screen (the sign-in, say) shows and answers beneath it.
Item {
    id: root
    required property PageStack stack
    visible: root.stack.depth > 0

    Repeater {
        model: root.stack.model
        // qmllint disable unqualified
        delegate: MotionEntrance {
            id: slot
            required property PageRoute route
            required property int index
            width: root.width
            height: root.height
            visible: slot.index === root.stack.depth - 1
            offset: 12
            key: slot.route
            readonly property bool covers: slot.route.kind !== "support" || (slot.route.page as SupportChatState).shown
            Binding {
                target: root.stack
                property: "topCovers"
                value: slot.covers
                when: slot.visible
                // Only the top page's word counts: a page leaving the top
                // puts back nothing over its successor's.
                restoreMode: Binding.RestoreNone
            }
            Loader {
                anchors.fill: parent
                focus: slot.visible
                sourceComponent: slot.route.kind === "support" ? supportPage : chatPage
                Keys.onEscapePressed: root.stack.pop()
            }
            Component {
                id: chatPage
                ChatPage {
                    page: slot.route.page as ChatPageState
                    stack: root.stack
                }
            }
            Component {
                id: supportPage
                SupportChatPage {
                    page: slot.route.page as SupportChatState
                    stack: root.stack
                }
            }
        }
        // qmllint enable unqualified
    }
}
