import QtQuick
import QtQuick.Controls
import Kalo.App

// The assistant's mark, `size` px: a gradient disc (with `tappable`) or a
// rounded square (without) holding the white rocket glyph at 0.4 × size.
// The tappable mark is a round button with a soft shadow, a light press
// highlight and the press scale, and two rings spread from it round and
// round unless the desktop turns animations off.
Item {
    id: mark
    property real size: 62
    property bool tappable: false
    property string accessibleName: ""
    // Drawn over the tappable mark, such as a count badge.
    property alias decoration: decorationSlot.data
    signal tapped()

    implicitWidth: mark.size
    implicitHeight: mark.size

    // The rings behind the button, 11 px beyond the mark on every side.
    Loader {
        objectName: "zoometWaves"
        active: mark.tappable && !ReducedMotion.on
        x: -11
        y: -11
        width: mark.size + 22
        height: mark.size + 22
        sourceComponent: ZoometWaves {
            id: waves
            enabled: false  // the button takes every press
            running: waves.visible
        }
    }

    // The face with room for its shadow.
    readonly property real shadowRoom: mark.tappable ? 32 : 0
    ZoometMarkFace {
        id: face
        x: -mark.shadowRoom
        y: -mark.shadowRoom
        width: mark.size + 2 * mark.shadowRoom
        height: mark.size + 2 * mark.shadowRoom
        size: mark.size
        margin: mark.shadowRoom
        round: mark.tappable
        visible: !mark.tappable
    }

    AbstractButton {
        id: button
        objectName: "zoometButton"
        visible: mark.tappable
        enabled: mark.tappable
        anchors.fill: parent
        padding: 0
        focusPolicy: Qt.TabFocus
        Accessible.role: Accessible.Button
        Accessible.name: mark.accessibleName
        onClicked: mark.tapped()

        background: Item {}
        Item {
            id: decorationSlot
            anchors.fill: parent
            z: 2
        }
        contentItem: ActionPressScale {
            pressed: button.down
            Item {
                anchors.fill: parent
                ZoometMarkFace {
                    x: -mark.shadowRoom
                    y: -mark.shadowRoom
                    width: mark.size + 2 * mark.shadowRoom
                    height: mark.size + 2 * mark.shadowRoom
                    size: mark.size
                    margin: mark.shadowRoom
                    round: true
                }
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "#B9CBFF"
                    opacity: button.down ? 0.28 : (button.hovered || button.visualFocus ? 0.12 : 0)
                    Behavior on opacity {
                        enabled: !ReducedMotion.on
                        NumberAnimation { duration: 200 }
                    }
                }
                IconGlyph {
                    anchors.centerIn: parent
                    glyph: "\uf135"
                    size: Math.round(mark.size * 0.4)
                    color: "white"
                }
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -3
                    radius: width / 2
                    color: "transparent"
                    border.width: 3
                    border.color: Theme.accent
                    visible: button.visualFocus
                }
            }
        }
    }

    IconGlyph {
        visible: !mark.tappable
        anchors.centerIn: parent
        glyph: "\uf135"
        size: Math.round(mark.size * 0.4)
        color: "white"
    }
}
