import QtQuick
import QtQuick.Controls
import Kalo.App

// The location consent as an alert dialog: the title, the message in two
// paragraphs, "Not now" and "Allow". It answers once: 1 for "Allow", 0 for
// "Not now", -1 when dismissed.
Popup {
    id: root
    required property var reply
    objectName: "geoRationale"
    property bool answered: false
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(440, parent.width - 32)
    modal: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: if (!root.answered) root.reply.answer(-1)

    function give(value) {
        root.answered = true
        root.close()
        root.reply.answer(value)
    }

    Overlay.modal: Rectangle { color: "#a6000000" }
    background: Rectangle {
        radius: 20
        color: Theme.surfaceContainerHigh
        border.width: 1
        border.color: Theme.outline
    }
    contentItem: Column {
        spacing: 14
        Accessible.role: Accessible.AlertMessage
        Accessible.name: GeoRationaleTexts.title
        Text {
            objectName: "geoRationaleTitle"
            width: root.availableWidth
            text: GeoRationaleTexts.title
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
            objectName: "geoRationaleWhy"
            width: root.availableWidth
            text: GeoRationaleTexts.why
            textFormat: Text.PlainText
            color: Theme.text
            opacity: 0.9
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.25
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "geoRationaleKept"
            width: root.availableWidth
            text: GeoRationaleTexts.kept
            textFormat: Text.PlainText
            color: Theme.text
            opacity: 0.9
            font.family: Theme.fontFamily
            font.pixelSize: 14
            lineHeight: 1.25
            wrapMode: Text.Wrap
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            topPadding: 6
            FramedTextButton {
                objectName: "geoNotNow"
                text: GeoRationaleTexts.notNow
                onClicked: root.give(0)
            }
            FilledButton {
                objectName: "geoAllow"
                text: GeoRationaleTexts.allow
                onClicked: root.give(1)
            }
        }
    }
}
