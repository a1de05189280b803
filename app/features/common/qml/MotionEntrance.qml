import QtQuick

// Shows its content with an entrance: opacity from 0.48 to 1 and a slide
// up from `offset` px, over 220 ms, ease-out cubic; a new `key` shows it
// again.
Item {
    id: root
    default property alias content: holder.data
    property real offset: 0
    property var key
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        width: root.width
        height: root.height
    }
    onKeyChanged: entrance.restart()
    Component.onCompleted: entrance.start()

    ParallelAnimation {
        id: entrance
        NumberAnimation { target: holder; property: "opacity"; from: 0.48; to: 1; duration: 220; easing.type: Easing.OutCubic }
        NumberAnimation { target: holder; property: "y"; from: root.offset; to: 0; duration: 220; easing.type: Easing.OutCubic }
    }
}
