import QtQuick
import Kalo.App

// The connect button in a square of `side`, scaled to fit, with the home's
// status and its action: the normal layout's, or the simplified layout's
// (where a press while connecting cancels).
Item {
    id: root
    required property AutoHomeView view
    property real side: 264
    property bool simple: false
    implicitWidth: root.side
    implicitHeight: root.side

    NeonConnectButtonModel {
        id: buttonModel
        status: root.view.buttonStatus
        enabled: root.simple ? root.view.simpleButtonEnabled : root.view.buttonEnabled
        onPressed: {
            if (root.simple)
                root.view.pressSimple()
            else
                root.view.press()
        }
    }
    NeonConnectButton {
        anchors.centerIn: parent
        model: buttonModel
        scale: root.side / 264
    }
}
