import QtQuick

// Follows its content's size over 220 ms, ease-in-out cubic.
Item {
    id: root
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    clip: true

    Behavior on implicitWidth { NumberAnimation { duration: 220; easing.type: Easing.InOutCubic } }
    Behavior on implicitHeight { NumberAnimation { duration: 220; easing.type: Easing.InOutCubic } }

    Item {
        id: holder
        width: root.width
    }
}
