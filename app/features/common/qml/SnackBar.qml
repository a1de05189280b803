import QtQuick
import QtQuick.Controls
import Kalo.App

// The app's one snack bar: every passing message of the app's screens
// (SnackHost), on a dark plate at the bottom centre for four seconds,
// above the screen and taking neither focus nor clicks from it; a newer
// message takes the place of the one on show. Nothing runs while no
// message shows.
Popup {
    id: root
    objectName: "snackBar"
    property string text: ""
    parent: Overlay.overlay
    x: Math.round((parent.width - width) / 2)
    y: parent.height - height - 24
    width: Math.min(parent.width - 32, implicitWidth)
    padding: 0
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose

    background: Rectangle {
        radius: 10
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outline
    }
    contentItem: Text {
        objectName: "snackText"
        leftPadding: 16
        rightPadding: 16
        topPadding: 12
        bottomPadding: 12
        text: root.text
        textFormat: Text.PlainText
        color: Theme.text
        font.family: Theme.fontFamily
        font.pixelSize: 14
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: root.text
    }

    Timer {
        id: hide
        interval: 4000
        onTriggered: root.close()
    }

    Connections {
        target: SnackHost
        function onShown(text: string) {
            root.text = text
            root.open()
            hide.restart()
        }
    }
}
