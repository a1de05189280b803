import QtQuick
import QtQuick.Controls
import Kalo.App

// The language flags en, ru, zh with the current one marked; a tap chooses
// that flag's language at once (the current one too: it is chosen and stored
// again). The focused flag has the widest ring, the current one a thinner
// one in the same colour, the others a faint line and less opacity.
Row {
    id: root
    required property LanguageFlagsModel flags
    // Where the keyboard focus goes from a flag on Down; without it Down
    // moves the usual way.
    property Item downFocus: null

    component Flag: AbstractButton {
        id: flag
        required property LanguageFlagsModel flags
        required property int index
        property Item downFocus: null
        readonly property string code: flag.flags.codes[flag.index]
        readonly property bool selected: flag.flags.current === flag.code
        readonly property string label: flag.flags.labels[flag.index]
        objectName: "flag_" + flag.code
        focusPolicy: Qt.TabFocus
        padding: 8
        implicitWidth: 26 + 2 * flag.padding
        implicitHeight: 26 + 2 * flag.padding
        opacity: flag.selected || flag.activeFocus ? 1 : 0.55
        // The one fade that runs while animations are off.
        Behavior on opacity { NumberAnimation { duration: 150 } }

        Accessible.role: Accessible.Button
        Accessible.name: flag.label
        Accessible.selected: flag.selected
        Accessible.selectable: true

        HintToolTip {
            visible: flag.hovered
            text: flag.label
        }

        // The ink: a round splash of 22 px radius while pressed or hovered.
        background: Rectangle {
            x: (flag.width - width) / 2
            y: (flag.height - height) / 2
            width: 44
            height: 44
            radius: 22
            color: Theme.text
            opacity: flag.pressed ? 0.12 : (flag.hovered ? 0.06 : 0)
        }
        contentItem: Item {
            Accessible.ignored: true
            RoundPicture {
                objectName: "picture"
                anchors.fill: parent
                source: flag.flags.pictures[flag.index]
            }
            // The ring lies over the picture, inside its edge.
            Rectangle {
                objectName: "ring"
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: flag.activeFocus ? 3 : (flag.selected ? 2 : 1)
                border.color: flag.activeFocus || flag.selected ? Theme.accent : "#40ffffff"
            }
        }
        onClicked: flag.flags.choose(flag.code)
        Keys.onDownPressed: function(event) {
            if (flag.downFocus) {
                flag.downFocus.forceActiveFocus(Qt.TabFocusReason)
                event.accepted = true
            } else {
                event.accepted = false
            }
        }
    }

    Flag { flags: root.flags; index: 0; downFocus: root.downFocus }
    Flag { flags: root.flags; index: 1; downFocus: root.downFocus }
    Flag { flags: root.flags; index: 2; downFocus: root.downFocus }
}
