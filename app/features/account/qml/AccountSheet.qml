import QtQuick
import QtQuick.Controls
import Kalo.App

// Stand-in for the account sheet until it lands: the modal bottom sheet it
// will be, sliding up and down at the sheets' pace, with a title and a
// close control only. It is given the account deletion, the simplified
// layout's state and its switch, which it will use.
Popup {
    id: sheet
    required property var deleteAccount
    required property bool grannyMode
    required property var switchGrannyMode
    objectName: "accountSheet"
    modal: true
    focus: true
    parent: Overlay.overlay
    width: parent ? Math.min(parent.width, 560) : 360
    height: 220
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 20

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; to: sheet.parent ? sheet.parent.height - sheet.height : 0; duration: SheetMotionStyle.openMs; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "y"; to: sheet.parent ? sheet.parent.height : 0; duration: SheetMotionStyle.closeMs; easing.type: Easing.InCubic }
    }
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle {
        color: Theme.surfaceContainerLow
        radius: 24
        // Square lower corners: the sheet stands on the window's edge.
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: parent.radius
            color: parent.color
        }
    }

    Item {
        anchors.fill: parent
        Text {
            objectName: "accountSheetTitle"
            anchors { left: parent.left; top: parent.top; right: close.left; rightMargin: 12 }
            text: sheet.grannyMode ? FrameTexts.settings : FrameTexts.account
            textFormat: Text.PlainText
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        AbstractButton {
            id: close
            objectName: "accountSheetClose"
            anchors { right: parent.right; top: parent.top }
            width: 36
            height: 36
            focusPolicy: Qt.TabFocus
            Accessible.role: Accessible.Button
            Accessible.name: FrameTexts.close
            background: Rectangle {
                radius: width / 2
                color: close.pressed ? Theme.surfaceContainerHigh : (close.hovered ? Theme.surfaceContainer : "transparent")
                border.width: close.activeFocus ? 2 : 0
                border.color: Theme.accent
            }
            // A cross of two bars.
            contentItem: Item {
                Repeater {
                    model: [45, -45]
                    Rectangle {
                        required property int modelData
                        anchors.centerIn: parent
                        width: 16
                        height: 2
                        radius: 1
                        rotation: modelData
                        color: Theme.onSurfaceVariant
                    }
                }
            }
            onClicked: sheet.close()
        }
    }
}
