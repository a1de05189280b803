import QtQuick
import QtQuick.Controls
import Kalo.App

// An icon button: a glyph (`text`) on a 40 px circle in the on-surface-variant
// colour (the default role of an icon button),
// half faded while disabled, with the faint highlight and the
// keyboard-focus border (see FilledButton for the set).
Button {
    id: control
    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    font.family: Theme.fontFamily
    font.pixelSize: 18
    focusPolicy: Qt.TabFocus

    contentItem: Label {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: Theme.onSurfaceVariant
        opacity: control.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: FramedHighlight {
        control: control
        radius: width / 2
        tone: Theme.onSurfaceVariant
    }
}
