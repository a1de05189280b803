import QtQuick
import QtQuick.Controls
import Kalo.App

// "Support contact": the service's support address as text the user can
// select, and "Close".
Popup {
    id: root
    required property AutoHomeView view
    objectName: "supportDialog"
    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(380, parent.width - 48)
    modal: true
    focus: true
    padding: 24

    Overlay.modal: Rectangle { color: "#a6000000" }
    background: Rectangle {
        radius: 20
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outline
    }
    contentItem: Column {
        spacing: 16
        Label {
            objectName: "supportTitle"
            width: parent.width
            text: root.view.supportContactText
            textFormat: Text.PlainText
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        TextEdit {
            objectName: "supportAddress"
            width: parent.width
            text: root.view.supportEmail
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            wrapMode: TextEdit.WrapAnywhere
            color: Theme.accent
            selectionColor: Theme.primary
            selectedTextColor: Theme.onPrimary
            font.family: Theme.fontFamily
            font.pixelSize: 15
        }
        Item {
            width: parent.width
            height: childrenRect.height
            FramedTextButton {
                objectName: "supportClose"
                anchors.right: parent.right
                text: root.view.closeText
                onClicked: root.close()
            }
        }
    }
}
