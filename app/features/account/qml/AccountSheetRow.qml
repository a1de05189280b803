import QtQuick
import QtQuick.Controls
import Kalo.App

// A tappable row of the account sheet: an icon, the title and an optional
// subtitle, all in `tone` but the subtitle, which stays muted. The faint
// highlight and the keyboard-focus border as on the switch rows; disabled,
// the row is faded.
AbstractButton {
    id: row
    required property string glyph
    property string subtitle
    property color tone: Theme.text
    focusPolicy: Qt.TabFocus
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    spacing: 16
    implicitHeight: Math.max(56, implicitContentHeight + topPadding + bottomPadding)
    font.family: Theme.fontFamily
    font.pixelSize: 15
    font.weight: Font.DemiBold
    Accessible.role: Accessible.Button
    Accessible.name: row.text
    Accessible.description: row.subtitle

    background: FramedHighlight {
        control: row
        radius: 14
        tone: row.tone
    }

    // No ids in here: the control builds its content item late.
    contentItem: Row {
        spacing: row.spacing
        opacity: row.enabled ? 1 : 0.45

        IconGlyph {
            anchors.verticalCenter: parent.verticalCenter
            glyph: row.glyph
            size: 20
            color: row.tone
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: row.availableWidth - 20 - row.spacing
            spacing: 2
            Text {
                objectName: "rowTitle"
                width: parent.width
                text: row.text
                textFormat: Text.PlainText
                font: row.font
                color: row.tone
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                objectName: "rowSubtitle"
                width: parent.width
                visible: row.subtitle.length > 0
                text: row.subtitle
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
    }
}
