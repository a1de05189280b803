import QtQuick
import QtQuick.Controls
import Kalo.App

// The root of the window: the session gate's screen, the pages above it
// and the snack bar; a
// tap on its empty space takes the keyboard focus from a field. The app
// root sets its locale, which its controls take.
Control {
    id: root
    required property AutoApp app

    anchors.fill: parent
    padding: 0
    focus: true
    background: Rectangle { color: Theme.background }

    contentItem: HideKeyboardOnTap {
        focus: true
        SessionGateView {
            anchors.fill: parent
            gate: root.app.gate
            // Kept, but not drawn, while a page covers it.
            visible: !root.app.pages.coversGate
        }
        // The chats, above the gate's screens.
        PageStackView {
            anchors.fill: parent
            stack: root.app.pages
        }
    }
    // The chats find their page stack through the window, once there is one.
    readonly property var hostWindow: root.Window.window
    onHostWindowChanged: root.app.pages.showIn(root.hostWindow)
    // Above every screen, for the messages of all of them.
    SnackBar {}
}
