import QtQuick
import Kalo.App

// The app's circular progress indicator, drawn the same whatever the
// Controls style: a faint ring with a three-quarter arc of `color` on it,
// turning once a second while it is shown. The arc is painted once; only
// its rotation moves, and nothing runs while it is hidden.
Item {
    id: root
    property color color: Theme.accent
    property real lineWidth: 3.5
    implicitWidth: 36
    implicitHeight: 36
    Accessible.role: Accessible.ProgressBar

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: root.lineWidth
        border.color: root.color
        opacity: 0.18
    }
    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const ctx = arc.getContext("2d")
            ctx.reset()
            ctx.lineWidth = root.lineWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = root.color
            ctx.beginPath()
            ctx.arc(arc.width / 2, arc.height / 2, (Math.min(arc.width, arc.height) - root.lineWidth) / 2,
                    -Math.PI / 2, Math.PI)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            running: root.visible
            // A hidden or minimised window turns nothing; shown again, the
            // ring turns on from where it stopped. Only a running animation
            // can pause.
            paused: running && (root.Window.visibility === Window.Hidden
                                || root.Window.visibility === Window.Minimized)
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
    onColorChanged: arc.requestPaint()
    onLineWidthChanged: arc.requestPaint()
}
