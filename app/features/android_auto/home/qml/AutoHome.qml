import QtQuick
import QtQuick.Controls
import Kalo.App

// A stand-in for the home screen until it lands here: the product's name and
// the signed-in account.
Item {
    id: root
    required property HomeScreen home

    Label {
        anchors.centerIn: parent
        objectName: "homeAccount"
        text: "Kalo Brio · " + root.home.accountLabel
        color: Theme.text
        font.family: Theme.fontFamily
        font.pixelSize: 28
    }
}
