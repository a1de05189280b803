import QtQuick
import QtQuick.Controls
import Kalo.App

// A stand-in for the home screen until its view lands here: the product's
// name with the signed-in account, and the subscription term below it.
Item {
    id: root
    required property AutoHomeState home

    Column {
        anchors.centerIn: parent
        spacing: 12

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            objectName: "homeAccount"
            text: "Kalo Brio · " + root.home.accountLabel
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 28
        }

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            objectName: "homeTerm"
            text: root.home.termLabel
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 16
        }
    }
}
