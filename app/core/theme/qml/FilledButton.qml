import QtQuick
import QtQuick.Controls
import Kalo.App

// The app's buttons, all drawn by the app, none by the Controls style:
// - FilledButton: the main action. A rounded layer (radius 17) with a 1 px
//   border and a diagonal violet-to-blue fill, a soft violet shadow and a
//   white bold label that shrinks slightly while pressed; see ButtonStyles
//   for the colours of each state.
// - TonalButton: a secondary action in the secondary container's tones.
// - FramedTextButton: a label in the primary colour with a faint highlight.
// - FramedIconButton: a round icon (a glyph) with the same highlight.
// - OutlinedFramedButton: a label in a 1 px outline, shrinking while pressed.
// Each shows the 3 px keyboard-focus border while it has keyboard focus.
Button {
    id: control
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

    contentItem: ActionPressScale {
        pressed: control.down
        Label {
            anchors.fill: parent
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: ButtonStyles.filledContent(control.enabled)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    background: Item {
        implicitWidth: ButtonStyles.minWidth
        implicitHeight: ButtonStyles.minHeight
        FilledButtonLayer {
            anchors.fill: parent
            anchors.margins: -shadowMargin
            pressed: control.down
            hovered: control.hovered
            focused: control.visualFocus
        }
        FocusFrame {
            shown: control.visualFocus
            radius: ButtonStyles.radius
        }
    }
}
