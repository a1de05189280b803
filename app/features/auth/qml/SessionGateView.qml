import QtQuick
import QtQuick.Controls
import Kalo.App

// Shows the screen the gate has chosen. Every change of screen, and every
// new home (another account), builds the view afresh, so no view state
// passes from one to the next. The screens of other features are views of
// this module, loaded by file with their properties.
Item {
    id: root
    required property SessionGate gate
    readonly property alias current: loader.item

    function show() {
        loader.sourceComponent = null
        loader.source = ""
        switch (root.gate.screen) {
        case SessionGate.Privacy:
            loader.setSource(Qt.resolvedUrl("PrivacyNotice.qml"), { gate: root.gate })
            break
        case SessionGate.Restoring:
        case SessionGate.SigningOut:
            loader.sourceComponent = restoring
            break
        case SessionGate.SavedSession:
            loader.setSource(Qt.resolvedUrl("SavedSessionScreen.qml"), { gate: root.gate })
            break
        case SessionGate.Login:
            loader.setSource(Qt.resolvedUrl("TelegramLogin.qml"),
                             { login: root.gate.signIn, languageFlags: root.gate.languageFlags })
            break
        case SessionGate.Home:
            loader.setSource(Qt.resolvedUrl("AutoHome.qml"), { home: root.gate.home })
            break
        default:
            loader.sourceComponent = frame
        }
    }

    Loader {
        id: loader
        anchors.fill: parent
        Component.onCompleted: root.show()
    }

    Connections {
        target: root.gate
        function onScreenChanged() { root.show() }
    }

    Component { id: frame; Item {} }

    Component {
        id: restoring
        Item {
            BusyIndicator { anchors.centerIn: parent; running: true }
        }
    }
}
