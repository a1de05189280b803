import QtQuick
import Kalo.App

// The "Renew subscription" button; a press (pointer, Space or Enter) is
// `activated`. Plain, a tonal filled button (TonalButton) with 3.5 px of
// room around it. Highlighted, while the subscription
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

    TonalButton {
        id: button
        objectName: "renewButton"
        // A pill inside the frame's pill, else the filled buttons' corners.
        radius: root.highlighted ? Math.min(glow.radius - root.frame, button.height / 2) : ButtonStyles.radius
        fillColor: root.highlighted ? Theme.surface : Theme.secondaryContainer
        labelColor: root.highlighted ? Theme.onSurface : Theme.onSecondaryContainer
        x: root.frame
        y: root.frame
        width: root.width - 2 * root.frame
        height: root.height - 2 * root.frame
        text: PaymentTexts.renew
        onClicked: root.activated()
    }
}
