import QtQuick
import QtQuick.Controls
import Kalo.App

// A text field of the app's forms: white text on the dark low surface in
// a rounded box (radius 17, as the buttons), a 1 px outline that becomes
// the 3 px focus colour while the field has focus, the placeholder in the
// muted text colour.
TextField {
    id: control
    implicitHeight: 50
    leftPadding: 16
    rightPadding: 16
    color: Theme.onSurface
    placeholderTextColor: Theme.onSurfaceVariant
    selectionColor: Theme.primary
    selectedTextColor: Theme.onPrimary
    font.family: Theme.fontFamily
    font.pixelSize: 15
    opacity: control.enabled ? 1 : 0.6

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 50
        radius: ButtonStyles.radius
        color: Theme.surfaceContainerLow
        border.width: control.activeFocus ? ButtonStyles.frameWidth : 1
        border.color: control.activeFocus ? Theme.accent : Theme.outline
    }
}
