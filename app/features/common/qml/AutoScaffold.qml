import QtQuick
import Kalo.App

// The frame of a screen: its body on the app's background. The least the
// home screen's frame must be, until it lands: no assistant bubble, no
// update notice, no top-bar actions.
Rectangle {
    id: root
    default property alias body: content.data
    // "home", "login", "code" or empty.
    property string screen: ""
    // The VPN state word given to the assistant.
    property string vpn: "unknown"
    color: Theme.background

    Item {
        id: content
        anchors.fill: parent
    }
}
