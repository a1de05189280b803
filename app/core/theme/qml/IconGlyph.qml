import QtQuick
import Kalo.App

// One glyph of the icon font (Font Awesome 4.7), `size` px, centred in its
// box, white unless given a colour.
Text {
    id: root
    required property string glyph
    property int size: 20
    width: root.size
    height: root.size
    text: root.glyph
    textFormat: Text.PlainText
    color: Theme.onPrimary
    font.family: Theme.iconFontFamily
    font.pixelSize: root.size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    Accessible.ignored: true
}
