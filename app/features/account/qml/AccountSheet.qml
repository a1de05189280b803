import QtQuick
import QtQuick.Controls
import Kalo.App

// Stand-in for the account sheet until it lands: the app's modal bottom
// sheet, with a title and a close control only. It is given the account
// deletion, the simplified layout's state and its switch, which it will
// use.
BottomSheet {
    id: sheet
    required property var deleteAccount
    required property bool grannyMode
    required property var switchGrannyMode
    objectName: "accountSheet"
    height: 220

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
