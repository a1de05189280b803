import QtQuick
import QtQuick.Controls
import Kalo.App

// One round link of the Telegram row: its icon (`symbol`, made to fill the
// 20 px square in the middle) in white on the blue disc (RoundLinkDisc:
// circle, glow, focus ring and the badge, here with the Telegram logo), its
// label under it. One button for screen readers, named with the tooltip,
// which shows on hover. Tab reaches it; Space and Enter press it.
AbstractButton {
    id: control
    required property string label
    required property string tooltip
    required property Component symbol
    // Whether it has keyboard focus, and so shows its ring.
    readonly property bool focused: control.activeFocus
    readonly property real gap: 7  // between circle and label

    implicitWidth: Math.max(disc.diameter + 2 * disc.badgeOverhang, caption.implicitWidth)
    implicitHeight: disc.diameter + control.gap + caption.implicitHeight
    padding: 0
    focusPolicy: Qt.TabFocus
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: control.tooltip
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    HintToolTip {
        visible: control.hovered
        text: control.tooltip
    }

    // The circle's box, centred over the label.
    Item {
        id: circle
        x: (control.width - disc.diameter) / 2
        width: disc.diameter
        height: disc.diameter
        RoundLinkDisc {
            id: disc
            x: -disc.margin
            y: -disc.margin
            width: disc.diameter + 2 * disc.margin
            height: disc.diameter + 2 * disc.margin
            focused: control.focused
        }
        Loader {
            anchors.centerIn: parent
            width: 20
            height: 20
            sourceComponent: control.symbol
        }
        IconGlyph {
            objectName: "telegramBadge"
            x: disc.diameter + disc.badgeOverhang - disc.badgeSize / 2 - width / 2
            y: disc.diameter + disc.badgeOverhang - disc.badgeSize / 2 - height / 2
            size: 16
            glyph: "\uf2c6"  // telegram
            color: Theme.accent
        }
    }
    Text {
        id: caption
        objectName: "roundLinkLabel"
        x: (control.width - caption.width) / 2
        y: disc.diameter + control.gap
        text: control.label
        textFormat: Text.PlainText
        color: Theme.onSurfaceVariant
        font.family: Theme.fontFamily
        // 12.5 px: a point is 4/3 px at the toolkit's 96 dpi.
        font.pointSize: 12.5 * 0.75
        font.weight: Font.DemiBold
        Accessible.ignored: true
    }
}
