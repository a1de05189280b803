import QtQuick
import QtQuick.Controls

// Shows the screen the gate has chosen. Every change of screen, and every
// new home (another account), builds the view afresh, so no view state
// passes from one to the next.
Item {
    id: root
    property var gate
    readonly property alias current: loader.item

    function componentFor(screen) {
        switch (screen) {
        case "privacy": return privacy
        case "restoring": return restoring
        case "signingOut": return restoring
        case "savedSession": return savedSession
        case "login": return login
        case "home": return home
        default: return frame
        }
    }

    Loader {
        id: loader
        anchors.fill: parent
        Component.onCompleted: sourceComponent = root.componentFor(root.gate.screen)
    }

    Connections {
        target: root.gate
        function onScreenChanged() {
            loader.sourceComponent = undefined
            loader.sourceComponent = root.componentFor(root.gate.screen)
        }
    }

    Component { id: frame; Item {} }

    Component {
        id: restoring
        Item {
            BusyIndicator { anchors.centerIn: parent; running: true }
        }
    }

    Component {
        id: savedSession
        SavedSessionScreen { gate: root.gate }
    }

    // Stand-ins until the privacy notice, sign-in and home screens land.
    Component {
        id: privacy
        Item {
            Column {
                anchors.centerIn: parent
                spacing: 16
                Label { text: "Kalo Brio"; color: "white"; font.pixelSize: 28 }
                Button { text: "OK"; onClicked: root.gate.acceptPrivacyNotice() }
            }
        }
    }
    Component {
        id: login
        Item { Label { anchors.centerIn: parent; text: "Kalo Brio"; color: "white"; font.pixelSize: 28 } }
    }
    Component {
        id: home
        Item {
            Label {
                anchors.centerIn: parent
                text: "Kalo Brio · " + root.gate.home.accountId
                color: "white"
                font.pixelSize: 28
            }
        }
    }
}
