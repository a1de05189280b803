import QtQuick
import QtQuick.Controls
import Kalo.App

// Stand-in for the assistant bubble until the assistant chat lands: the
// round button it will be, drawn in the theme, that does nothing yet. It
// is given the screen's name and the VPN state word it will hand on.
AbstractButton {
    id: bubble
    required property string screen
    required property string vpn
    objectName: "chatBubble"
    implicitWidth: 48
    implicitHeight: 48
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button

    background: Rectangle {
        radius: width / 2
        color: Theme.primaryContainer
        border.width: bubble.activeFocus ? 2 : 1
        border.color: bubble.activeFocus ? Theme.accent : Theme.outline
    }
    // A speech balloon: a rounded body and its tail.
    contentItem: Item {
        Rectangle {
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -2
            width: 22
            height: 16
            radius: 6
            color: Theme.onPrimaryContainer
        }
        Rectangle {
            x: (parent.width - 22) / 2 + 4
            y: (parent.height - 16) / 2 - 2 + 12
            width: 7
            height: 7
            rotation: 45
            color: Theme.onPrimaryContainer
        }
    }
}
