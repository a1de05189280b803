import QtQuick
import Kalo.App

// A message's text, plain but for its https links, which are underlined in
// the link colour with the hand cursor and open outside the app when
// tapped. Markup from the service reads as text; the text can be selected
// by no one but copied by the system's means.
Text {
    id: view
    required property string message
    objectName: "messageText"
    textFormat: Text.RichText
    text: linked.styled
    wrapMode: Text.Wrap
    color: Theme.text
    font.family: Theme.fontFamily
    font.pixelSize: 15
    lineHeight: 1.25
    Accessible.role: Accessible.StaticText
    Accessible.name: view.message
    onLinkActivated: function(link) { linked.open(link) }

    LinkedTextModel {
        id: linked
        text: view.message
        linkColour: Theme.accent
    }
    HoverHandler {
        cursorShape: view.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
