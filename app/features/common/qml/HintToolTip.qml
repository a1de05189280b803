import QtQuick
import QtQuick.Controls
import Kalo.App

// The app's tooltip: a short text on a dark rounded plate, shown while its
// control is hovered.
ToolTip {
    id: tip
    delay: 500
    padding: 8
    font.family: Theme.fontFamily
    font.pixelSize: 12
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        color: Theme.text
    }
    background: Rectangle {
        radius: 6
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outline
    }
}
