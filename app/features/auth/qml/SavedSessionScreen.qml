import QtQuick
import QtQuick.Controls
import Kalo.App

// A saved session whose tokens could not be read: try again or sign in again.
AutoScaffold {
    id: root
    required property SessionGate gate

    Column {
        anchors.centerIn: parent
        spacing: 12

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.gate.savedSessionMessage
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 18
        }
        FramedTextButton {
            id: tryAgain
            objectName: "tryAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.gate.tryAgainLabel
            onClicked: root.gate.retrySavedSession()
        }
        FramedTextButton {
            id: signInAgain
            objectName: "signInAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.gate.signInAgainLabel
            onClicked: root.gate.signInAgain()
        }
    }
}
