import QtQuick
import QtQuick.Templates as T
import Kalo.App

// The background of the text, icon and outlined buttons: a faint
// highlight in the button's own colour (`tone`) while `control` is hovered, focused or
// pressed, an optional outline, and the keyboard-focus border.
Item {
    id: root
    required property T.AbstractButton control
    property real radius: 0
    property color outline: "transparent"
    implicitWidth: 40
    implicitHeight: 40
    property color tone: Theme.primary

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.tone
        opacity: ButtonStyles.overlayOpacity(root.control.down, root.control.hovered, root.control.visualFocus)
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.width: 1
        border.color: root.outline
        visible: root.outline.a > 0
    }
    FocusFrame {
        shown: root.control.visualFocus
        radius: root.radius
    }
}
