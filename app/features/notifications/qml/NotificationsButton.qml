import QtQuick
import Kalo.App

// The home top bar's bell: an outlined bell with the tooltip
// "Notifications"; a press opens the notification settings sheet.
FramedIconButton {
    id: bell
    required property NotificationSettingsModel settings
    objectName: "notificationsButton"
    text: "\uf0a2"  // bell, outlined
    font.family: Theme.iconFontFamily
    font.pixelSize: 19
    enabled: bell.settings !== null
    Accessible.name: bell.settings ? bell.settings.title : ""

    HintToolTip {
        visible: bell.hovered
        text: bell.settings ? bell.settings.title : ""
    }
    onClicked: sheet.open()

    NotificationSettingsSheet {
        id: sheet
        model: bell.settings
    }
}
