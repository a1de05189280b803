import QtQuick
import Kalo.App

// The sign-in artwork of `sizes.width`: the scene box with its fades and
// glow, and the mark centred at the foot of the outer box, over the scene.
// The glow brightens and settles once when the artwork is first shown.
Item {
    id: root
    required property signInArtworkSizes sizes
    width: root.sizes.width
    height: root.sizes.fullHeight

    SignInScene {
        id: scene
        objectName: "sign-in-scene"
        width: root.sizes.width
        height: root.sizes.sceneHeight
        source: "qrc:/assets/images/sign_in_scene.webp"
        Accessible.ignored: true
        NumberAnimation on glow {
            from: 0
            to: 1
            duration: ReducedMotion.on ? 0 : 1000
            running: true
        }
    }
    // The mark's box is square; the image keeps its own aspect ratio and
    // stands on the box's foot.
    Image {
        objectName: "sign-in-mark"
        anchors { bottom: parent.bottom; horizontalCenter: parent.horizontalCenter }
        width: root.sizes.markWidth
        height: root.sizes.markWidth
        source: "qrc:/assets/images/sign_in_mark_full.webp"
        fillMode: Image.PreserveAspectFit
        verticalAlignment: Image.AlignBottom
        smooth: true
        mipmap: true
        Accessible.ignored: true
    }
}
