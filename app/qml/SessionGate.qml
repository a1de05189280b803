import QtQuick
import QtQuick.Controls

// Shows the screen the gate has chosen; each screen appears afresh.
Item {
    id: root
    property var gate

    Loader {
        anchors.fill: parent
        sourceComponent: {
            switch (root.gate.screen) {
            case "privacy": return privacy
            case "restoring": return restoring
            case "savedSession": return savedSession
            case "login": return login
            case "home": return home
            default: return frame
            }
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
