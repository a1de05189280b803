import QtQuick
import Kalo.App

// The press feedback of pressable buttons: its content shrinks to 0.97
// while `pressed`, back to 1 when released, over 140 ms (cubic ease-out).
// While the desktop turns animations off it is just its content, unscaled:
// an empty item when there is none.
Item {
    id: root
    property bool pressed: false
    readonly property real targetScale: root.pressed && !ReducedMotion.on ? ButtonStyles.pressScale : 1
    // The content's own size, for the button around it.
    implicitWidth: root.children.length > 0 ? root.children[0].implicitWidth : 0
    implicitHeight: root.children.length > 0 ? root.children[0].implicitHeight : 0
    scale: 1
    transformOrigin: Item.Center

    onTargetScaleChanged: root.follow()
    function follow() {
        if (ReducedMotion.on) {
            press.stop()
            root.scale = root.targetScale
            return
        }
        press.to = root.targetScale
        press.restart()
    }
    Connections {
        target: ReducedMotion
        function onOnChanged() { root.follow() }
    }

    NumberAnimation {
        id: press
        objectName: "pressAnimation"
        target: root
        property: "scale"
        duration: ButtonStyles.pressMs
        easing.type: Easing.OutCubic
    }
}
