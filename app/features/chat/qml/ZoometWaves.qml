import QtQuick
import Kalo.App

// The two rings that spread from the tappable assistant mark. They move on
// the window's paced frames while `running` and the window can be seen,
// and stay where they are otherwise; only their own small canvas repaints.
ZoometWavePainter {
    id: root
    property bool running: false

    PacedFrames {
        objectName: "zoomet-frames"
        running: root.running
        onTriggered: elapsedMs => root.advance(elapsedMs)
    }
}
