import QtQuick
import QtQuick.Controls
import Kalo.App

// An outlined button: its label in the primary colour inside a 1 px outline
// of the theme's outline colour, the label shrinking slightly while
// pressed, with the faint highlight and the keyboard-focus border (see
// FilledButton for the set).
Button {
    id: control
    implicitWidth: Math.max(64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 24
    rightPadding: 24
    topPadding: 8
    bottomPadding: 8
    font.family: Theme.fontFamily
    font.pixelSize: 14
    font.weight: Font.DemiBold
    focusPolicy: Qt.TabFocus

    contentItem: ActionPressScale {
        pressed: control.down
        Label {
            anchors.fill: parent
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: Theme.primary
            opacity: control.enabled ? 1 : 0.5
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    background: FramedHighlight {
        control: control
        radius: height / 2
        outline: Theme.outline
    }
}
