import QtQuick
import Kalo.App

// A stand-in for the Advanced route list until it lands here: the panel it
// will fill, empty.
Rectangle {
    id: root
    required property AutoHomeView view
    objectName: "advanceRoutes"
    radius: 16
    color: Theme.panel
    border.width: 1
    border.color: Theme.outlineVariant
}
