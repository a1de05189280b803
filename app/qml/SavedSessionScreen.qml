import QtQuick
import QtQuick.Controls

// A saved session whose tokens could not be read: try again or sign in again.
Item {
    id: root
    property var gate

    Column {
        anchors.centerIn: parent
        spacing: 12

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.gate.savedSessionMessage
            color: "white"
            font.family: "Inter"
            font.pixelSize: 18
        }
        Button {
            objectName: "tryAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            flat: true
            text: root.gate.tryAgainLabel
            font.family: "Inter"
            contentItem: Label { text: parent.text; font: parent.font; color: "#9fe0ff"; horizontalAlignment: Text.AlignHCenter }
            onClicked: root.gate.retrySavedSession()
        }
        Button {
            objectName: "signInAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            flat: true
            text: root.gate.signInAgainLabel
            font.family: "Inter"
            contentItem: Label { text: parent.text; font: parent.font; color: "#9fe0ff"; horizontalAlignment: Text.AlignHCenter }
            onClicked: root.gate.signInAgain()
        }
    }
}
