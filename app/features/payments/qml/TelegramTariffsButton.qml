import QtQuick
import QtQuick.Controls
import Kalo.App

// The "Renew subscription" button; a press (pointer, Space or Enter) is
// `activated`. Plain, a tonal filled button in the secondary container's
// tones with 3.5 px of room around it. Highlighted, while the subscription
// ends soon: a dark pill with a white label, framed in that room by a pill
// painted with a blue-to-violet gradient that glows blue and violet
// (TariffsFrameItem, its glows reaching beyond the item). Both take the
// same size.
Item {
    id: root
    property bool highlighted: false
    signal activated()
    readonly property real frame: glow.frameWidth
    objectName: "telegramTariffsButton"
    implicitWidth: button.implicitWidth + 2 * root.frame
    implicitHeight: button.implicitHeight + 2 * root.frame

    TariffsFrameItem {
        id: glow
        objectName: "tariffsFrame"
        visible: root.highlighted
        x: -glow.glowMargin
        y: -glow.glowMargin
        width: root.width + 2 * glow.glowMargin
        height: root.height + 2 * glow.glowMargin
    }

    Button {
        id: button
        objectName: "renewButton"
        // A pill inside the frame's pill, else the filled buttons' corners.
        readonly property real radius: root.highlighted ? Math.min(glow.radius - root.frame, button.height / 2)
                                                        : ButtonStyles.radius
        x: root.frame
        y: root.frame
        width: root.width - 2 * root.frame
        height: root.height - 2 * root.frame
        implicitWidth: Math.max(ButtonStyles.minWidth, implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(ButtonStyles.minHeight, implicitContentHeight + topPadding + bottomPadding)
        leftPadding: 24
        rightPadding: 24
        topPadding: 8
        bottomPadding: 8
        text: PaymentTexts.renew
        font.family: Theme.fontFamily
        font.pixelSize: ButtonStyles.labelPixelSize
        font.weight: ButtonStyles.labelWeight
        focusPolicy: Qt.TabFocus
        onClicked: root.activated()
        Keys.onReturnPressed: button.clicked()
        Keys.onEnterPressed: button.clicked()

        contentItem: ActionPressScale {
            pressed: button.down
            Label {
                anchors.fill: parent
                text: button.text
                textFormat: Text.PlainText
                font: button.font
                color: root.highlighted ? Theme.onSurface : Theme.onSecondaryContainer
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
        }
        background: Item {
            implicitWidth: ButtonStyles.minWidth
            implicitHeight: ButtonStyles.minHeight
            Rectangle {
                objectName: "renewFill"
                anchors.fill: parent
                radius: button.radius
                color: root.highlighted ? Theme.surface : Theme.secondaryContainer
            }
            // The hover, focus and press highlight.
            Rectangle {
                anchors.fill: parent
                radius: button.radius
                color: ButtonStyles.overlay
                opacity: ButtonStyles.overlayOpacity(button.down, button.hovered, button.visualFocus)
            }
            FocusFrame {
                shown: button.visualFocus
                radius: button.radius
            }
        }
    }
}
