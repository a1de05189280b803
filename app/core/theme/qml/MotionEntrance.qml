import QtQuick
import Kalo.App

// Shows its content with an entrance when it first appears: over 220 ms
// (cubic ease-out) `progress` runs from 0 to 1, the content at opacity
// 0.48 + 0.52 × progress, moved down by `offset` × (1 − progress) px.
// A new `key` plays it again; other changes do not. With `enters` false at
// its start it shows at once and plays only for a new key. While the desktop
// turns animations off the content shows at once, in place, at full
// opacity, and a running entrance ends at once.
Item {
    id: root
    default property alias content: holder.data
    property real offset: 0
    property var key
    property real progress: 1
    property bool enters: true
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        objectName: "entranceContent"
        width: root.width
        height: root.height
        opacity: 0.48 + 0.52 * root.progress
        y: root.offset * (1 - root.progress)
    }

    property bool started: false
    function play() {
        if (ReducedMotion.on) {
            entrance.stop()
            root.progress = 1
            return
        }
        root.progress = 0
        entrance.restart()
    }
    // A key given again with the same value changes nothing.
    onKeyChanged: {
        if (root.started)
            root.play()
    }
    Component.onCompleted: {
        root.started = true
        if (root.enters)
            root.play()
    }
    Connections {
        target: ReducedMotion
        function onOnChanged() {
            if (ReducedMotion.on)
                entrance.complete()
        }
    }

    NumberAnimation {
        id: entrance
        objectName: "entranceAnimation"
        target: root
        property: "progress"
        from: 0
        to: 1
        duration: 220
        easing.type: Easing.OutCubic
    }
}
