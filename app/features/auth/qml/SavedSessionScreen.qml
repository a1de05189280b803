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
        Button {
            id: tryAgain
            objectName: "tryAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            flat: true
            text: root.gate.tryAgainLabel
            font.family: Theme.fontFamily
            contentItem: Label {
                text: tryAgain.text
                font: tryAgain.font
                color: Theme.accent
                horizontalAlignment: Text.AlignHCenter
            }
            onClicked: root.gate.retrySavedSession()
        }
        Button {
            id: signInAgain
            objectName: "signInAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            flat: true
            text: root.gate.signInAgainLabel
            font.family: Theme.fontFamily
            contentItem: Label {
                text: signInAgain.text
                font: signInAgain.font
                color: Theme.accent
                horizontalAlignment: Text.AlignHCenter
            }
            onClicked: root.gate.signInAgain()
        }
    }
}
