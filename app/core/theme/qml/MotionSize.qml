import QtQuick
import Kalo.App

// Takes the size of its content, changes of that size spread over 220 ms
// (cubic ease-in-out), the content held at `alignment` inside the room
// while it grows or shrinks. Nothing is clipped. While the desktop turns
// animations off it is just the content's size, and a running change ends
// at once. The first size is taken as it comes.
Item {
    id: root
    default property alias content: holder.data
    property int alignment: Qt.AlignCenter
    readonly property real contentWidth: holder.childrenRect.width
    readonly property real contentHeight: holder.childrenRect.height
    // The size shown: from the size at the last change towards the
    // content's, as `progress` runs from 0 to 1.
    property real fromWidth: 0
    property real fromHeight: 0
    property real progress: 1
    readonly property real shownWidth: root.fromWidth + (root.contentWidth - root.fromWidth) * root.progress
    readonly property real shownHeight: root.fromHeight + (root.contentHeight - root.fromHeight) * root.progress
    implicitWidth: root.shownWidth
    implicitHeight: root.shownHeight

    Item {
        id: holder
        objectName: "sizeContent"
        width: root.contentWidth
        height: root.contentHeight
        x: (root.alignment & Qt.AlignRight) ? root.width - root.contentWidth
         : (root.alignment & Qt.AlignLeft) ? 0 : (root.width - root.contentWidth) / 2
        y: (root.alignment & Qt.AlignBottom) ? root.height - root.contentHeight
         : (root.alignment & Qt.AlignTop) ? 0 : (root.height - root.contentHeight) / 2
    }

    property bool started: false
    // The content's size at the last change.
    property real lastWidth: 0
    property real lastHeight: 0
    function follow() {
        const wasWidth = root.fromWidth + (root.lastWidth - root.fromWidth) * root.progress
        const wasHeight = root.fromHeight + (root.lastHeight - root.fromHeight) * root.progress
        root.lastWidth = root.contentWidth
        root.lastHeight = root.contentHeight
        if (!root.started || ReducedMotion.on) {
            resize.stop()
            root.progress = 1
            return
        }
        root.fromWidth = wasWidth
        root.fromHeight = wasHeight
        root.progress = 0
        resize.restart()
    }
    // Before the first change, and while animations are off, the size
    // shown is the content's.
    onContentWidthChanged: root.follow()
    onContentHeightChanged: root.follow()
    Component.onCompleted: {
        root.follow()
        root.started = true
    }
    Connections {
        target: ReducedMotion
        function onOnChanged() {
            if (ReducedMotion.on)
                root.follow()
        }
    }

    NumberAnimation {
        id: resize
        objectName: "sizeAnimation"
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 220
        easing.type: Easing.InOutCubic
    }
}
