import QtQuick
import QtQuick.Controls
import Kalo.App

// A text button: its label in the primary colour (the theme sets only
// its focus border, so it keeps the toolkit's default colour role), half faded while
// disabled, a faint highlight while hovered, focused or pressed, and the
// keyboard-focus border (see FilledButton for the set).
Button {
    id: control
    implicitWidth: Math.max(64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    font.family: Theme.fontFamily
    font.pixelSize: 14
    font.weight: Font.DemiBold
    focusPolicy: Qt.TabFocus

    contentItem: Label {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: Theme.primary
        opacity: control.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: FramedHighlight {
        control: control
        radius: height / 2
    }
}
