import QtQuick
import QtQuick.Controls
import Kalo.App

// Shows the screen the gate has chosen. Every change of screen, and every
// new home (another account), builds the view afresh, so no view state
// passes from one to the next. The screens are types of this module,
// declared below with the properties they require.
Item {
    id: root
    required property SessionGate gate
    readonly property alias current: loader.item

    function show() {
        loader.sourceComponent = null
        switch (root.gate.screen) {
        case SessionGate.Privacy:
            loader.sourceComponent = privacy
            break
        case SessionGate.Restoring:
        case SessionGate.SigningOut:
            loader.sourceComponent = restoring
            break
        case SessionGate.SavedSession:
            loader.sourceComponent = savedSession
            break
        case SessionGate.Login:
            loader.sourceComponent = signIn
            break
        case SessionGate.Home:
            loader.sourceComponent = home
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

    // Each screen is declared with the properties it requires, so that the
    // lint checks the types and the names. Qt 6.4's lint takes a Component
    // for a scope of its own and so reports the ids of this file inside it
    // as unqualified, while the engine resolves them; hence the markers.
    Component {
        id: privacy
        MotionEntrance {
            key: "privacy"
            offset: 0
            PrivacyNotice {
                anchors.fill: parent
                notice: root.gate.privacyNotice // qmllint disable unqualified
                languageFlags: root.gate.languageFlags // qmllint disable unqualified
            }
        }
    }

    Component {
        id: savedSession
        SavedSessionScreen {
            gate: root.gate // qmllint disable unqualified
        }
    }

    Component {
        id: signIn
        TelegramLogin {
            login: root.gate.signIn // qmllint disable unqualified
            languageFlags: root.gate.languageFlags // qmllint disable unqualified
        }
    }

    Component {
        id: home
        AutoHome {
            home: root.gate.home // qmllint disable unqualified
            languageFlags: root.gate.languageFlags // qmllint disable unqualified
        }
    }

    Component { id: frame; AutoScaffold {} }

    Component {
        id: restoring
        AutoScaffold {
            // The circular progress indicator, in the theme's focus colour
            // (the style's own grey would not show on the page).
            BusyIndicator {
                id: restoringIndicator
                anchors.centerIn: parent
                // Nothing turns in a hidden or minimised window.
                running: restoringIndicator.Window.visibility !== Window.Hidden
                         && restoringIndicator.Window.visibility !== Window.Minimized
                palette.dark: Theme.accent
            }
        }
    }
}
