import QtQuick
import QtQuick.Controls
import Kalo.App

// The macOS help as an alert dialog: the title, the steps (line height
// 1.35, at most 420 px wide) and "OK", with "Open Settings" for the
// approval and "Show in Finder" for the location, which close the dialog
// before they call. A tap outside closes it too.
Popup {
    id: root
    required property MacTunnelHelpModel help
    objectName: "macTunnelHelp"
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(420 + 2 * padding, parent.width - 32)
    modal: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: root.help.closed()

    Overlay.modal: Rectangle { color: "#a6000000" }
    background: Rectangle {
        radius: 20
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outline
    }
    contentItem: Column {
        spacing: 16
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.help.title
        Text {
            objectName: "macTunnelTitle"
            width: root.availableWidth
            text: root.help.title
            textFormat: Text.PlainText
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            objectName: "macTunnelSteps"
            width: Math.min(root.availableWidth, 420)
            text: root.help.steps
            textFormat: Text.PlainText
            color: Theme.text
            opacity: 0.9
            font.family: Theme.fontFamily
            font.pixelSize: 15
            lineHeight: 1.35
            wrapMode: Text.Wrap
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            FramedTextButton {
                objectName: "macTunnelOk"
                text: root.help.okText
                onClicked: root.close()
            }
            FilledButton {
                objectName: "macTunnelAction"
                visible: root.help.actionText.length > 0
                text: root.help.actionText
                onClicked: {
                    root.close()
                    root.help.act()
                }
            }
        }
    }
}
