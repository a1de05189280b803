import QtQuick
import Kalo.App

// The keyboard-focus border of every button: 3 px of the focus colour
// inside the edge while `shown`, nothing otherwise. It lies over the
// button's background and fills its parent.
Rectangle {
    property bool shown: false
    anchors.fill: parent
    visible: shown
    color: "transparent"
    border.width: ButtonStyles.frameWidth
    border.color: ButtonStyles.frame
}
