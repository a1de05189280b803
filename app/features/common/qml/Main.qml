import QtQuick.Controls
import Kalo.App

// The application window: the session gate's screen and the snack bar; a tap
// on its empty space takes the keyboard focus from a field. The app root
// sets the window's locale.
ApplicationWindow {
    id: window
    required property AutoApp app

    width: 1000
    height: 700
    visible: true
    title: window.app.title
    color: Theme.background

    onClosing: function(close) {
        close.accepted = false
        window.app.requestExit()
    }

    HideKeyboardOnTap {
        anchors.fill: parent
        focus: true
        SessionGateView {
            anchors.fill: parent
            gate: window.app.gate
        }
    }
    // Above every screen, for the messages of all of them.
    SnackBar {}
}
