import QtQuick
import QtQuick.Controls
import Kalo.App

// A tonal filled button: a secondary action in the secondary container's
// tones, with the filled buttons' size, label and highlight; faded while
// disabled. A press
// (pointer, Space, Enter or Return) is `clicked`. `fillColor`, `labelColor`
// and `radius` let a button of its own shape reuse it.
Button {
    id: control
    property real radius: ButtonStyles.radius
    property color fillColor: Theme.secondaryContainer
    property color labelColor: Theme.onSecondaryContainer
    implicitWidth: Math.max(ButtonStyles.minWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(ButtonStyles.minHeight, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 24
    rightPadding: 24
    topPadding: 8
    bottomPadding: 8
    font.family: Theme.fontFamily
    font.pixelSize: ButtonStyles.labelPixelSize
    font.weight: ButtonStyles.labelWeight
    focusPolicy: Qt.TabFocus
    // Disabled, the whole button fades.
    opacity: control.enabled ? 1 : 0.45
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    contentItem: ActionPressScale {
        pressed: control.down
        Label {
            anchors.fill: parent
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.labelColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    background: Item {
        implicitWidth: ButtonStyles.minWidth
        implicitHeight: ButtonStyles.minHeight
        Rectangle {
            objectName: "tonalFill"
            anchors.fill: parent
            radius: control.radius
            color: control.fillColor
        }
        // The hover, focus and press highlight.
        Rectangle {
            anchors.fill: parent
            radius: control.radius
            color: ButtonStyles.overlay
            opacity: ButtonStyles.overlayOpacity(control.down, control.hovered, control.visualFocus)
        }
        FocusFrame {
            shown: control.visualFocus
            radius: control.radius
        }
    }
}
