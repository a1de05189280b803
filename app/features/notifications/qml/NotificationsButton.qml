import QtQuick
import Kalo.App

// A stand-in for the notifications button until the notification settings
// land here: the bell in the top bar, which opens nothing yet.
FramedIconButton {
    id: bell
    objectName: "notificationsButton"
    text: "\uf0a2"  // bell, outlined
    font.family: Theme.iconFontFamily
    font.pixelSize: 19
    enabled: false
    Accessible.ignored: true
}
