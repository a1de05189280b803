import QtQuick
import QtQuick.Controls
import Kalo.App

// A stand-in for the sign-in screen until it lands here: the product's name.
Item {
    Label { anchors.centerIn: parent; text: "Kalo Brio"; color: Theme.text; font.pixelSize: 28 }
}
