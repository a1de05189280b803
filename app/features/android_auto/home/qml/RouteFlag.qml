import QtQuick
import Kalo.App

// A route's flag, 24 x 24 and fitted; the outlined flag icon when there is
// no picture for it.
Item {
    id: root
    required property string source
    implicitWidth: 24
    implicitHeight: 24
    Accessible.ignored: true

    Image {
        id: picture
        objectName: "routeFlag"
        anchors.fill: parent
        source: root.source
        sourceSize.width: 24
        sourceSize.height: 24
        fillMode: Image.PreserveAspectFit
        smooth: true
        visible: picture.status === Image.Ready
    }
    IconGlyph {
        objectName: "routeFlagMissing"
        anchors.centerIn: parent
        visible: picture.status !== Image.Ready
        glyph: "\uf11d"  // flag, outlined
        size: 18
        color: Theme.onSurfaceVariant
    }
}
