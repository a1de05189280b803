import QtQuick
import QtQuick.Controls
import Kalo.App

// A row with a switch: its title (`text`) and an optional subtitle on the
// left, the app's painted switch on the right. The whole row is the
// control. It does not flip itself: a press or Space asks for the other
// value through `flipped`, and the row shows `checked` as its owner sets
// it. The track is violet with a white thumb when on, dark with an outline
// and a grey thumb when off; the thumb slides over 150 ms (at once while
// the desktop turns animations off) and grows while pressed; disabled, the
// row is faded. The faint highlight and the keyboard-focus border as on
// the buttons.
AbstractButton {
    id: row
    property string subtitle
    signal flipped(bool on)
    checkable: false
    focusPolicy: Qt.TabFocus
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    spacing: 16
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(56, implicitContentHeight + topPadding + bottomPadding)
    font.family: Theme.fontFamily
    font.pixelSize: 15
    font.weight: Font.DemiBold
    Accessible.role: Accessible.CheckBox
    Accessible.name: row.text
    Accessible.description: row.subtitle
    Accessible.checkable: true
    Accessible.checked: row.checked

    onClicked: row.flipped(!row.checked)

    background: FramedHighlight {
        control: row
        radius: 14
        tone: Theme.onSurfaceVariant
    }

    // Texts on the left, the switch on the right, centred in the row's
    // height. The row takes the width it is given: the texts wrap in what
    // the switch leaves them.
    contentItem: Item {
        implicitWidth: row.spacing + 52
        implicitHeight: Math.max(children[0].implicitHeight, 32)
        opacity: row.enabled ? 1 : 0.45

        Column {
            width: parent.width - row.spacing - 52
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "switchTitle"
                width: parent.width
                text: row.text
                textFormat: Text.PlainText
                font: row.font
                color: Theme.text
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                objectName: "switchSubtitle"
                width: parent.width
                visible: row.subtitle.length > 0
                text: row.subtitle
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }

        SwitchTrack {
            objectName: "switchTrack"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            on: row.checked
            pressed: row.down
        }
    }

    // The switch itself: a rounded track of 52 x 32 and its thumb.
    component SwitchTrack: Rectangle {
        id: track
        property bool on: false
        property bool pressed: false
        width: 52
        height: 32
        radius: height / 2
        color: track.on ? Theme.primary : Theme.surfaceContainerHighest
        border.width: track.on ? 0 : 2
        border.color: Theme.outline

        Rectangle {
            id: thumb
            objectName: "switchThumb"
            readonly property real size: track.pressed ? 28 : (track.on ? 24 : 16)
            width: thumb.size
            height: thumb.size
            radius: thumb.size / 2
            anchors.verticalCenter: parent.verticalCenter
            // The thumb's centre: 16 px from the end it rests at.
            x: (track.on ? track.width - 16 : 16) - thumb.size / 2
            color: track.on ? Theme.onPrimary : Theme.onSurfaceVariant
            Behavior on x {
                enabled: !ReducedMotion.on
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }
        }
    }
}
