import QtQuick
import QtQuick.Controls
import Kalo.App

// The round connect button, 264 × 264: the rim reaching 48 px beyond it,
// the breathing emblem and the lightning, over a flat round button. All
// state and motion live in `model`; the view only binds to it, and steps
// it on the window's paced frames while something moves.
Item {
    id: root
    required property NeonConnectButtonModel model
    // Steps the model on the window's paced frames while it animates (a
    // hidden or minimised window wakes nothing); tests turn this off and
    // step the model themselves.
    property bool followsFrames: true
    // Pressed by the mouse or the keyboard, or by a touch or a pen.
    readonly property bool pressedNow: button.pressed || touchHandler.pressed

    implicitWidth: 264
    implicitHeight: 264
    width: 264
    height: 264

    PacedFrames {
        objectName: "connect-frames"
        running: root.followsFrames && root.visible && root.model.animating
        onTriggered: elapsedMs => root.model.advance(elapsedMs)
    }

    // The one node screen readers see: a button, checked while connected,
    // enabled exactly with the action.
    NeonConnectButtonNode {
        id: node
        objectName: "connect-button"
        anchors.fill: parent
        model: root.model
        // Marks the item as a node of the accessible tree; its interface
        // comes from C++.
        Accessible.role: Accessible.Button
        Accessible.name: root.model.accessibleName

        AbstractButton {
            id: button
            objectName: "connectButton"
            anchors.fill: parent
            padding: 0
            focusPolicy: Qt.TabFocus
            enabled: root.model.enabled
            Accessible.ignored: true
            // Round: only the circle takes pointers.
            containmentMask: QtObject {
                function contains(point: point): bool {
                    const dx = point.x - button.width / 2;
                    const dy = point.y - button.height / 2;
                    return dx * dx + dy * dy <= button.width * button.width / 4;
                }
            }
            onClicked: root.model.press()
            Keys.onReturnPressed: root.model.press()
            Keys.onEnterPressed: root.model.press()

            contentItem: Item {
                scale: root.pressedNow && !root.model.reducedMotion ? 0.96 : 1
                Behavior on scale {
                    NumberAnimation {
                        duration: root.model.reducedMotion ? 0 : 155
                        easing.type: Easing.OutCubic
                    }
                }

                SolarRimItem {
                    objectName: "connect-corona"
                    anchors.centerIn: parent
                    width: 360
                    height: 360
                    phase: root.model.phase
                    breath: root.model.breath
                    engagement: root.model.engagement
                    heat: root.model.heat
                    emblemScale: root.model.emblemScale
                    tint: root.model.tint
                }
                NeonEmblemItem {
                    objectName: "connect-emblem-scale"
                    anchors.centerIn: parent
                    width: 200
                    height: 200
                    source: root.model.emblemSource
                    scale: root.model.emblemScale
                    Accessible.ignored: true
                }
                IgnitionArcItem {
                    anchors.fill: parent
                    spark: root.model.spark
                }
                Rectangle {
                    objectName: "connect-keyboard-focus"
                    anchors.centerIn: parent
                    width: 200
                    height: 200
                    radius: 100
                    visible: button.visualFocus
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.accent
                }
            }
        }
    }

    // Long presses of touch screens and pens; a mouse held down is a click.
    // Above the button, so that it hears a touch first and takes it: a
    // touch then presses through its tap, never through the button.
    Item {
        anchors.fill: parent
        enabled: root.model.enabled || root.model.holding
        containmentMask: button.containmentMask

        TapHandler {
            id: touchHandler
            // A long press was recognised: its release is no tap.
            property bool held: false

            acceptedDevices: PointerDevice.TouchScreen | PointerDevice.Stylus
            gesturePolicy: TapHandler.WithinBounds
            grabPermissions: PointerHandler.CanTakeOverFromAnything
            onPressedChanged: {
                if (pressed) {
                    held = false;
                    root.model.pointerDown();
                } else {
                    root.model.endHold();
                }
            }
            onCanceled: root.model.endHold()
            onLongPressed: {
                held = true;
                root.model.beginHold();
            }
            onTapped: {
                if (!held && root.model.enabled)
                    root.model.press();
            }
        }
    }
}
